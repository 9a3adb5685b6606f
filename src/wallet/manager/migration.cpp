/*
 * Converts a wallet file of the old single-document format into the current versioned document
 * with one account, collecting the old receiving and change public keys on the way.
 * migrate_vornum_to_tumix parses the file, gathers the keys and builds the new text. It then
 * renames the old file to a free backup name and writes the new document atomically; if that write
 * fails it renames the backup back. The helpers only read the parsed JSON. Parsing runs with
 * exceptions off, so text that is not JSON is taken as not the old format.
 */
#include "wallet/manager/migration.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace vorn::wallet {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vorn.wallet.manager"); }

std::optional<json> read_json_object(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An existing file that cannot be opened is an error, unlike content that does not parse.
  if (!in) throw error::IOError("Could not read the wallet file " + path.string() + ".");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  json document = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Not JSON (or not an object): not the old format; loading the wallet reports it.
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  return document;
}

// The hex keys of one chain of every old account entry.
void collect_keys(const json& accounts, const char* chain, std::set<Bytes>& into) {
  // Entries that are not objects, and entries whose chain is missing or null, are skipped. A chain
  // present with any other type aborts the migration.
  const auto add_entry = [&](const json& entry) {
    if (!entry.is_object()) return;
    const auto keys = entry.find(chain);
    if (keys == entry.end() || keys->is_null()) return;
    if (!keys->is_array()) throw error::ValueError(std::string("Old wallet account entry has no list of ") + chain + " keys.");
    for (const json& key : *keys) {
      if (!key.is_string()) throw error::ValueError(std::string("Old wallet ") + chain + " key is not hex text.");
      into.insert(utils::hex_decode(key.get<std::string>()));
    }
  };
  // Accounts may be an object keyed by name or an array; any other type yields no keys, and
  // duplicate keys collapse in the set.
  if (accounts.is_object()) {
    for (const auto& [name, entry] : accounts.items()) add_entry(entry);
  } else if (accounts.is_array()) {
    for (const json& entry : accounts) add_entry(entry);
  }
}

json value_or_null(const json& document, const char* key) {
  const auto found = document.find(key);
  return found == document.end() ? json(nullptr) : *found;
}

// Only the "x/" entry of the master key map is carried over; a missing map or entry gives null.
json master_key(const json& document, const char* key) {
  const auto keys = document.find(key);
  if (keys == document.end() || !keys->is_object()) return nullptr;
  return value_or_null(*keys, "x/");
}

json new_document(const json& old) {
  json generator = json::object();
  generator["name"] = "deterministic-chain";
  // The settings for the receiving and change address generators are fixed, not read from the old
  // file.
  generator["receiving"] = json{{"gap", 20}, {"maximum_uses_per_address", 1}};
  generator["change"] = json{{"gap", 6}, {"maximum_uses_per_address", 1}};
  json certificates = value_or_null(old, "claim_certificates");
  if (certificates.is_null()) certificates = json::object();

  json account = json::object();
  account["version"] = 1;
  account["name"] = "Main Account";
  account["ledger"] = "vrc_mainnet";
  account["encrypted"] = value_or_null(old, "use_encryption");
  account["seed"] = value_or_null(old, "seed");
  account["seed_version"] = value_or_null(old, "seed_version");
  account["private_key"] = master_key(old, "master_private_keys");
  account["public_key"] = master_key(old, "master_public_keys");
  account["certificates"] = std::move(certificates);
  account["address_generator"] = std::move(generator);
  // The public key is the one required field. Checking it after the build catches a null from any
  // missing level.
  if (!account["public_key"].is_string())
    throw error::ValueError("Old wallet file has no master public key \"x/\".");

  json document = json::object();
  document["version"] = 1;
  document["name"] = "My Wallet";
  document["accounts"] = json::array({std::move(account)});
  return document;
}

}  // namespace

fs::path old_wallet_backup_path(const fs::path& folder) {
  // Tries n = 1, 2, and so on. symlink_status makes a dangling symlink count as taken.
  for (int n = 1;; ++n) {
    fs::path candidate = folder / ("old_vornum_wallet_" + std::to_string(n));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;
  }
}

std::optional<MigratedKeys> migrate_vornum_to_tumix(const fs::path& path, RenameFunction rename) {
  std::error_code ec;
  // An error while checking whether the file exists counts as no file.
  if (!fs::exists(path, ec)) return std::nullopt;
  const auto old = read_json_object(path);
  // Only a document with "master_public_keys" is old format; a current wallet file is left
  // untouched.
  if (!old || !old->contains("master_public_keys")) return std::nullopt;

  MigratedKeys keys;
  if (const auto accounts = old->find("accounts"); accounts != old->end()) {
    collect_keys(*accounts, "receiving", keys.receiving);
    collect_keys(*accounts, "change", keys.change);
  }
  std::size_t history = 0;
  // addr_history is counted only for the log message.
  if (const auto found = old->find("addr_history"); found != old->end() && (found->is_object() || found->is_array()))
    history = found->size();
  VLOG_INFO(logger(), "Wallet migrator found {} receiving addresses and {} change addresses. {} in total on history.",
            keys.receiving.size(), keys.change.size(), history);

  // The new text is built and the public key checked before anything on disk changes, so a bad old
  // file throws with the original still in place.
  const std::string text = wallet_file_text(new_document(*old));
  // The permissions are read before the rename, because afterwards the path no longer names the
  // old file.
  const fs::perms permissions = fs::status(path).permissions();
  const fs::path backup = old_wallet_backup_path(path.parent_path());
  fs::rename(path, backup, ec);
  if (ec) throw error::IOError("Could not keep the old wallet file " + path.string() + " as " + backup.string() + ": " + ec.message());
  try {
    write_file_atomically(path, text, rename);
  } catch (const std::exception& e) {
    // Without the new document the old file is the only copy of the keys: put it back.
    std::error_code restore;
    fs::rename(backup, path, restore);
    // If the restore also fails, the IOError names the backup; otherwise the write's own exception
    // propagates.
    if (restore)
      throw error::IOError("Could not write the converted wallet " + path.string() + " (" + e.what() +
                           "); the old wallet file is kept as " + backup.string() + ".");
    throw;
  }
  // Puts the old file's permission bits on the new document. A failure here is only logged,
  // because both the new file and the backup already exist.
  fs::permissions(path, permissions, ec);
  if (ec) VLOG_WARNING(logger(), "Could not give {} the old wallet file's permissions: {}", path.string(), ec.message());
  return keys;
}

}  // namespace vorn::wallet
