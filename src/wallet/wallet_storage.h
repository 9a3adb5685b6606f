#pragma once
// The wallet file and what a wallet does with its document apart from accounts: the
// timestamped preferences, the sync hash that tells two installations whether their wallets
// differ, and the merge of channel-key maps received from another installation.
//
// The document is a JSON object {"version": 1, "name", "preferences", "accounts"}; account
// entries are the accounts' own (to_dict), kept in the order they come.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/hash.h"

namespace vorn::crypto {
struct Network;
}

namespace vorn::wallet {

inline constexpr int LATEST_WALLET_VERSION = 1;
inline constexpr std::string_view ENCRYPT_ON_DISK = "encrypt-on-disk";

// version 1, name "My Wallet", empty preferences, no accounts.
nlohmann::ordered_json default_wallet_document();

class WalletStorage {
 public:
  // Without a path, write() returns the text instead of writing it.
  explicit WalletStorage(std::optional<std::filesystem::path> path = std::nullopt,
                         std::optional<nlohmann::ordered_json> default_document = std::nullopt);

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // A missing file reads as the default document. A version-1 document with exactly the four
  // keys is taken as it is; any other object is the default overlaid with its keys (version 1).
  // A file that cannot be read, or is not a JSON object, throws (error::IOError,
  // error::ValueError) and is left as it is.
  nlohmann::ordered_json read() const;

  // The file's text: indent 4, keys sorted, non-ASCII escaped (Python's
  // json.dumps(document, indent=4, sort_keys=True)). Without a path it is returned; with one it
  // replaces the file atomically (see write_file_atomically) and "" is returned.
  std::string write(const nlohmann::ordered_json& document) const;

 private:
  std::optional<std::filesystem::path> path_;
  nlohmann::ordered_json default_;
};

// The file text write() produces.
std::string wallet_file_text(const nlohmann::ordered_json& document);

// Replaces the file at `path` with `bytes` so that a crash or a failure at any point leaves
// either the old file or the new one, never less: the bytes go to "<path>.tmp.<pid>.<n>", created
// with the old file's permission bits (owner read and write for a new file), synced, then
// renamed over the path, and the folder synced. Any failure throws error::IOError after
// removing the temporary file; the old file is never deleted or truncated.
// `rename` is replaceable so tests can make that step fail.
using RenameFunction = int (*)(const char* from, const char* to);
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                           RenameFunction rename = nullptr);

// Preference key -> {"value": any JSON, "ts": whole seconds of the last change}.
class TimestampedPreferences {
 public:
  using Clock = std::function<std::int64_t()>;
  // ts of each set() comes from `now` (default: the system clock's whole seconds).
  explicit TimestampedPreferences(nlohmann::ordered_json data = nlohmann::ordered_json::object(), Clock now = {});

  bool contains(std::string_view key) const;
  // The value; error::KeyError when the key is not set.
  const nlohmann::ordered_json& get(std::string_view key) const;
  // The value, or `fallback` when unset.
  nlohmann::ordered_json get(std::string_view key, const nlohmann::ordered_json& fallback) const;
  void set(std::string_view key, nlohmann::ordered_json value);

  // The raw map with timestamps, as the document stores it.
  const nlohmann::ordered_json& data() const { return data_; }
  nlohmann::ordered_json to_dict_without_ts() const;
  // SHA-256 of the raw map as compact JSON in its current key order.
  crypto::Sha256Digest hash() const;
  // For each received key: the received entry unless ours has a strictly newer "ts". A key
  // new to us is appended. error::ValueError, before anything changes, when the received
  // map is not an object of {"value", integer "ts"} entries.
  void merge(const nlohmann::ordered_json& received);

 private:
  nlohmann::ordered_json data_;
  Clock now_;
};

// The hash of one unencrypted account entry: SHA-256 over the compact JSON of the entry
// without "certificates" (keys in entry order), then each certificate address in ascending
// order. error::ValueError "Cannot hash an encrypted account." for an encrypted entry.
crypto::Sha256Digest account_hash(const nlohmann::ordered_json& entry);

// The wallet's sync hash over its unencrypted document: SHA-256 over the password (only when
// the wallet is encrypted, so pass it only then), the preferences hash, and each account's
// hash in ascending order of account id (the address of the entry's "public_key" on the
// entry's "ledger"). Shown as lowercase hex by the API.
crypto::Sha256Digest wallet_sync_hash(const nlohmann::ordered_json& document,
                                      const std::optional<std::string>& encryption_password);

// Merges channel keys received from another installation into ours: every address of either
// side survives; for an address both have, the received value replaces ours only when it is
// PEM text of a key whose address is that address. Returns whether anything changed.
bool merge_channel_keys(nlohmann::ordered_json& local, const nlohmann::ordered_json& received,
                        const crypto::Network& network);

// Channel keys re-keyed by the address of the key each value holds. A value that is not a
// readable PEM key stays under its own name, with a warning that names the entry but never
// its text. Compare with the input to know whether to save.
nlohmann::ordered_json migrate_channel_keys(const nlohmann::ordered_json& keys, const crypto::Network& network);

}  // namespace vorn::wallet
