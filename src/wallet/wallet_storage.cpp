/*
 * Reads and writes the wallet file and supplies the JSON helpers used in synchronisation.
 * WalletStorage::read returns the stored document, or the defaults when there is no path or no
 * file, and overlays the defaults onto documents of another version or shape. write serialises
 * through wallet_file_text, whose indented, key-sorted layout follows Python's json.dumps, and
 * saves by atomic replacement. TimestampedPreferences keeps each preference as a value with a
 * timestamp and merges received entries by timestamp. account_hash and wallet_sync_hash
 * fingerprint a document, and the channel-key functions reconcile maps from address to PEM private
 * key.
 */
#include "wallet/wallet_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <variant>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "error/errors.h"
#include "utils/atomic_file.h"
#include "utils/compact_json.h"
#include "utils/clock.h"
#include "utils/log.h"

namespace vorn::wallet {

namespace {

using json = nlohmann::ordered_json;

// The logger is created once, on first use.
const auto& logger() {
  static const auto instance = log::get("vorn.wallet");
  return instance;
}

std::string os_error(const std::string& what, int code) { return what + ": " + std::strerror(code); }

// A JSON string as Python writes it with ensure_ascii. ASCII text, the bulk of a wallet (keys,
// PEM texts), is copied in runs; anything else goes through the compact writer.
void append_string(std::string& out, const std::string& text) {
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out += utils::compact_json(json(text), false);
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Printable ASCII other than quote and backslash stays in the pending run.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
    // Flushes the run before the escaped byte; run then points past that byte.
    out.append(text, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  // Flushes the final run.
  out.append(text, run, text.size() - run);
  out += '"';
}

// Python's json.dumps(indent=4, sort_keys=True): "," ends a line, ": " after a key, empty
// containers stay "{}" and "[]", numbers as the compact writer writes them.
void write_indented(const json& value, int level, std::string& out) {
  // Caps recursion at 512 levels, so a deeply nested document cannot exhaust the stack.
  if (level > 512) throw error::ValueError("Wallet document nests too deeply.");
  const auto newline = [&](int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
  };
  if (value.is_object() && !value.empty()) {
    std::vector<std::pair<const std::string*, const json*>> items;
    items.reserve(value.size());
    for (const auto& item : value.items()) items.emplace_back(&item.key(), &item.value());
    // Keys are ordered by byte comparison of their text, not by document order.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    out += '{';
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A comma goes before every item after the first, so nothing ends in a trailing comma.
      if (i) out += ',';
      newline(level + 1);
      append_string(out, *items[i].first);
      out += ": ";
      write_indented(*items[i].second, level + 1, out);
    }
    // The closing bracket sits at the parent's indent: {"a": 1} at level 0 becomes "{", newline,
    // four spaces, "a": 1, newline, "}".
    newline(level);
    out += '}';
  } else if (value.is_array() && !value.empty()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i) out += ',';
      newline(level + 1);
      write_indented(value[i], level + 1, out);
    }
    newline(level);
    out += ']';
  } else if (value.is_string()) {
    append_string(out, value.get_ref<const std::string&>());
  } else {
    // Numbers, booleans, null and empty containers are written in compact form.
    out += utils::compact_json(value, false);
  }
}

// Gives no key for non-strings or for text that does not parse as a PEM key for the network.
std::optional<crypto::PrivateKey> read_pem(const json& value, const crypto::Network& network) {
  if (!value.is_string()) return std::nullopt;
  try {
    return crypto::PrivateKey::from_pem(network, value.get_ref<const std::string&>());
  } catch (const error::Error&) {
    return std::nullopt;
  }
}

// An account is identified by the address of its public key, read with the network named by its
// ledger field; missing or non-string fields become ValueError.
std::string account_id(const json& entry) {
  try {
    const auto& network = crypto::network_for_ledger(entry.at("ledger").get_ref<const std::string&>());
    const auto key = crypto::from_extended_key_string(network, entry.at("public_key").get_ref<const std::string&>());
    // from_extended_key_string may yield a public or a private key, and either one gives an
    // address.
    if (const auto* pub = std::get_if<crypto::PublicKey>(&key)) return pub->address();
    return std::get<crypto::PrivateKey>(key).address();
  } catch (const json::exception&) {
    throw error::ValueError("Account entry lacks a readable ledger or public key.");
  }
}

}  // namespace

// ---- the file ----

json default_wallet_document() {
  json document = json::object();
  document["version"] = LATEST_WALLET_VERSION;
  document["name"] = "My Wallet";
  document["preferences"] = json::object();
  document["accounts"] = json::array();
  return document;
}

WalletStorage::WalletStorage(std::optional<std::filesystem::path> path, std::optional<json> default_document)
    : path_(std::move(path)), default_(default_document ? std::move(*default_document) : default_wallet_document()) {}

json WalletStorage::read() const {
  // Without a path the wallet lives in memory, and read always returns the defaults.
  if (!path_) return default_;
  const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file counts as a new wallet, not as an error.
    if (errno == ENOENT) return default_;
    throw error::IOError(os_error("Cannot read wallet file " + path_->string(), errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR) continue;
      // errno is saved before close, which may change it.
      const int code = errno;
      ::close(fd);
      throw error::IOError(os_error("Cannot read wallet file " + path_->string(), code));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  json document;
  try {
    document = json::parse(text);
  } catch (const json::exception&) {
    throw error::ValueError("Wallet file " + path_->string() + " is not valid JSON.");
  }
  if (!document.is_object()) throw error::ValueError("Wallet file " + path_->string() + " is not a JSON object.");
  const auto version = document.find("version");
  // The document is returned unchanged only when its version is current and its keys match the
  // defaults: same count and every default key present.
  if (version != document.end() && *version == LATEST_WALLET_VERSION && document.size() == default_.size() &&
      std::all_of(default_.items().begin(), default_.items().end(),
                  [&](const auto& item) { return document.contains(item.key()); }))
    return document;
  // Another version, or other keys: the defaults overlaid with what the file has.
  document.erase("version");
  // Keys from the file override the defaults; since the file's version was erased, the default
  // version remains, so reading upgrades the version number.
  json upgraded = default_;
  for (auto& item : document.items()) upgraded[item.key()] = std::move(item.value());
  return upgraded;
}

std::string wallet_file_text(const json& document) {
  std::string out;
  write_indented(document, 0, out);
  return out;
}

std::string WalletStorage::write(const json& document) const {
  std::string text = wallet_file_text(document);
  // Without a path the text goes back to the caller; after a write to a path, an empty string
  // comes back.
  if (!path_) return text;
  write_file_atomically(*path_, text);
  return {};
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes, RenameFunction rename) {
  utils::AtomicWriteOptions options;
  options.new_file_mode = S_IRUSR | S_IWUSR;  // seeds and keys: the owner's alone
  options.rename = rename;
  try {
    // A supplied rename function replaces the one the atomic writer uses; system errors become
    // IOError naming the file.
    utils::write_file_atomically(path, bytes, options);
  } catch (const std::system_error& e) {
    throw error::IOError("Cannot save wallet file " + path.string() + ": " + e.what());
  }
}

// ---- preferences ----

TimestampedPreferences::TimestampedPreferences(json data, Clock now) : data_(std::move(data)), now_(std::move(now)) {
  // A null document starts empty; anything else that is not an object is refused.
  if (data_.is_null()) data_ = json::object();
  if (!data_.is_object()) throw error::ValueError("Preferences must be a JSON object.");
  // The default clock gives whole seconds, rounded down.
  if (!now_) now_ = [] { return static_cast<std::int64_t>(std::floor(utils::system_clock().time())); };
}

bool TimestampedPreferences::contains(std::string_view key) const { return data_.contains(std::string(key)); }

const json& TimestampedPreferences::get(std::string_view key) const {
  const auto found = data_.find(std::string(key));
  if (found == data_.end() || !found->is_object() || !found->contains("value"))
    throw error::KeyError("'" + std::string(key) + "'");
  return found->at("value");
}

json TimestampedPreferences::get(std::string_view key, const json& fallback) const {
  const auto found = data_.find(std::string(key));
  // Same lookup as above, but it returns the fallback instead of throwing.
  if (found == data_.end() || !found->is_object() || !found->contains("value")) return fallback;
  return found->at("value");
}

void TimestampedPreferences::set(std::string_view key, json value) {
  json entry = json::object();
  entry["value"] = std::move(value);
  // Each set stamps the current clock time, which merge compares later.
  entry["ts"] = now_();
  data_[std::string(key)] = std::move(entry);
}

json TimestampedPreferences::to_dict_without_ts() const {
  json out = json::object();
  for (const auto& item : data_.items())
    out[item.key()] = item.value().is_object() && item.value().contains("value") ? item.value().at("value") : json();
  return out;
}

// Hashes the entries together with their timestamps, in stored key order.
crypto::Sha256Digest TimestampedPreferences::hash() const { return crypto::sha256(utils::compact_json(data_, false)); }

void TimestampedPreferences::merge(const json& received) {
  const auto well_formed = [](const json& entry) {
    return entry.is_object() && entry.contains("value") && entry.contains("ts") && entry.at("ts").is_number_integer();
  };
  // Every received entry is validated first, so a malformed message changes nothing.
  if (!received.is_object() || !std::all_of(received.begin(), received.end(), well_formed))
    throw error::ValueError("Received preferences are malformed.");
  for (const auto& item : received.items()) {
    const auto local = data_.find(item.key());
    // Equal timestamps take the received entry.
    if (local != data_.end() && well_formed(*local) && local->at("ts") > item.value().at("ts")) continue;
    data_[item.key()] = item.value();
  }
}

// ---- hashes ----

crypto::Sha256Digest account_hash(const json& entry) {
  if (!entry.is_object()) throw error::ValueError("Account entry must be a JSON object.");
  // Only decrypted entries can be hashed.
  if (const auto encrypted = entry.find("encrypted"); encrypted != entry.end() && *encrypted == true)
    throw error::ValueError("Cannot hash an encrypted account.");
  json without_keys = entry;
  std::vector<std::string> addresses;
  // The certificates map adds only its address keys, sorted; their values stay out of the hash.
  if (const auto keys = without_keys.find("certificates"); keys != without_keys.end()) {
    if (keys->is_object())
      for (const auto& item : keys->items()) addresses.push_back(item.key());
    without_keys.erase("certificates");
  }
  std::sort(addresses.begin(), addresses.end());
  utils::Sha256Hasher hasher;
  hasher.update(utils::compact_json(without_keys, false));
  for (const auto& address : addresses) hasher.update(address);
  return hasher.digest();
}

crypto::Sha256Digest wallet_sync_hash(const json& document, const std::optional<std::string>& encryption_password) {
  utils::Sha256Hasher hasher;
  // The password, when given, is hashed first, so the same document with and without a password
  // gives different hashes.
  if (encryption_password) hasher.update(*encryption_password);
  const auto preferences = document.find("preferences");
  // Missing preferences hash as an empty map.
  hasher.update(TimestampedPreferences(preferences == document.end() ? json::object() : *preferences).hash());
  std::vector<std::pair<std::string, crypto::Sha256Digest>> accounts;
  if (const auto entries = document.find("accounts"); entries != document.end() && entries->is_array())
    for (const auto& entry : *entries) accounts.emplace_back(account_id(entry), account_hash(entry));
  // Accounts are sorted by address, so their order in the document does not change the hash; only
  // their hashes enter the digest.
  std::sort(accounts.begin(), accounts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, hash] : accounts) hasher.update(hash);
  return hasher.digest();
}

// ---- channel keys ----

bool merge_channel_keys(json& local, const json& received, const crypto::Network& network) {
  // A null local map starts empty.
  if (local.is_null()) local = json::object();
  if (!local.is_object() || !received.is_object()) throw error::ValueError("Channel keys must be a JSON object.");
  bool changed = false;
  for (const auto& item : received.items()) {
    const auto ours = local.find(item.key());
    // Names missing locally are taken as received.
    if (ours == local.end()) {
      local[item.key()] = item.value();
      changed = true;
      continue;
    }
    // Identical values need no check.
    if (*ours == item.value()) continue;
    // Only a value that is the key of this very address may replace the one we hold.
    const auto key = read_pem(item.value(), network);
    if (key && key->address() == item.key()) {
      *ours = item.value();
      changed = true;
    } else {
      VLOG_WARNING(logger(), "Keeping our channel key for {}: the received one is not a key of that address",
                   item.key());
    }
  }
  return changed;
}

json migrate_channel_keys(const json& keys, const crypto::Network& network) {
  // Non-object input is returned unchanged; otherwise each readable PEM is re-keyed by its own
  // address, and the first readable key for an address wins.
  if (!keys.is_object()) return keys;
  json out = json::object();
  std::vector<std::string> unreadable;  // names in out whose value is not a key
  for (const auto& item : keys.items()) {
    if (const auto key = read_pem(item.value(), network)) {
      const std::string& address = key->address();
      const auto taken = std::find(unreadable.begin(), unreadable.end(), address);
      // A readable key replaces an unreadable entry that was kept under the same name.
      if (taken != unreadable.end()) {
        VLOG_WARNING(logger(), "Channel key entry {} cannot be read; a readable key of that address replaces it",
                     address);
        unreadable.erase(taken);
        out[address] = item.value();
      } else if (!out.contains(address)) {
        out[address] = item.value();
      }
      continue;
    }
    // An unreadable entry whose name a readable key already fills is dropped.
    if (out.contains(item.key())) {
      VLOG_WARNING(logger(), "Channel key entry {} cannot be read and a readable key of that address replaces it",
                   item.key());
      continue;
    }
    VLOG_WARNING(logger(), "Keeping channel key entry {}, which cannot be read as a private key", item.key());
    // Other unreadable entries are kept under their own name and recorded, so a later readable key
    // can replace them.
    out[item.key()] = item.value();
    unreadable.push_back(item.key());
  }
  return out;
}

}  // namespace vorn::wallet
