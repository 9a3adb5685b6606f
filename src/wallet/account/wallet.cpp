/*
 * Holds a wallet's accounts, preferences and optional storage, and converts them to and from a
 * JSON document. from_storage reads the document and hands each account entry to
 * Account::from_dict on the ledger its "ledger" field names; to_dict, save, pack and hash go the
 * other way. Lock state is never stored: the wallet counts as locked while any account is
 * encrypted, and the password lives only in memory after unlock or encrypt. merge checks a whole
 * received document before changing anything, then applies the preferences and each account step
 * in order.
 */
#include "wallet/account/wallet.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly (a false alarm).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "error/errors.h"
#include "utils/hash.h"
#include "utils/log.h"
#include "utils/run_blocking.h"
#include "wallet/wallet_crypto.h"

namespace vorn::wallet {

using json = nlohmann::ordered_json;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("vorn.wallet");
  return instance;
}

std::string ledger_of(const json& entry) {
  const auto found = entry.find("ledger");
  // A missing "ledger" key and a non-string value both fail, so every account entry must name its
  // ledger.
  if (found == entry.end() || !found->is_string()) throw error::ValueError("Account entry lacks its ledger.");
  return found->get<std::string>();
}

const json& account_entries(const json& document) {
  static const json none = json::array();
  const auto found = document.find("accounts");
  // A missing or null "accounts" yields a shared empty list, so such a document loads with no
  // accounts; any other non-list value throws.
  if (found == document.end() || found->is_null()) return none;
  if (!found->is_array()) throw error::ValueError("Wallet accounts must be a JSON list.");
  return *found;
}

}  // namespace

Wallet::Wallet(std::string name, TimestampedPreferences preferences, std::optional<WalletStorage> storage)
    : name_(std::move(name)), preferences_(std::move(preferences)), storage_(std::move(storage)) {}

Wallet::~Wallet() = default;

std::unique_ptr<Wallet> Wallet::from_storage(WalletStorage storage, LedgerProvider& manager) {
  const json document = storage.read();
  std::string name = "Wallet";
  // A missing or non-string name keeps the default "Wallet".
  if (const auto found = document.find("name"); found != document.end() && found->is_string()) name = *found;
  json preferences = json::object();
  if (const auto found = document.find("preferences"); found != document.end() && !found->is_null())
    preferences = *found;
  auto wallet = std::make_unique<Wallet>(std::move(name), TimestampedPreferences(std::move(preferences)),
                                         std::move(storage));
  for (const auto& entry : account_entries(document)) {
    if (!entry.is_object()) throw error::ValueError("Account entry must be a JSON object.");
    // The returned account is not kept here, because from_dict hands it to add_account on *wallet.
    Account::from_dict(manager.get_or_create_ledger(ledger_of(entry)), *wallet, entry);
  }
  return wallet;
}

std::string Wallet::id() const {
  // For example, a storage path "/data/wallets/default" gives the id "default"; a wallet held only
  // in memory uses its name.
  if (storage_ && storage_->path()) return storage_->path()->filename().string();
  return name_;
}

// ---- accounts ----

Account& Wallet::add_account(std::unique_ptr<Account> account) {
  accounts_.push_back(std::move(account));
  return *accounts_.back();
}

Account& Wallet::generate_account(AccountLedger& ledger) { return Account::generate(ledger, *this); }

// Accounts stay in insertion order, so the first one loaded or added is the default.
Account* Wallet::default_account() const { return accounts_.empty() ? nullptr : accounts_.front().get(); }

Account* Wallet::get_account_or_default(const std::optional<std::string>& account_id) const {
  if (!account_id) return default_account();
  return &get_account_or_error(*account_id);
}

Account& Wallet::get_account_or_error(const std::string& account_id) const {
  for (const auto& account : accounts_)
    if (account->id() == account_id) return *account;
  throw error::ValueError("Couldn't find account: " + account_id + ".");
}

std::vector<Account*> Wallet::get_accounts_or_all(const std::vector<std::string>& account_ids) const {
  std::vector<Account*> out;
  if (account_ids.empty()) {
    for (const auto& account : accounts_) out.push_back(account.get());
  } else {
    // An unknown id throws before any result is returned, and a repeated id appears in the result
    // once per repeat.
    for (const auto& id : account_ids) out.push_back(&get_account_or_error(id));
  }
  return out;
}

utils::Awaitable<json> Wallet::get_detailed_accounts(bool show_seed, BalanceOptions options) {
  json out = json::array();
  for (std::size_t i = 0; i < accounts_.size(); ++i) {
    json details = co_await accounts_[i]->get_details(show_seed, options);
    // Index 0 is the account default_account returns.
    details["is_default"] = i == 0;
    out.push_back(std::move(details));
  }
  co_return out;
}

// ---- the document ----

json Wallet::to_dict(const std::optional<std::string>& encrypt_password) const {
  json document = json::object();
  document["version"] = LATEST_WALLET_VERSION;
  document["name"] = name_;
  document["preferences"] = preferences_.data();
  json accounts = json::array();
  for (const auto& account : accounts_) accounts.push_back(account->to_dict(encrypt_password));
  document["accounts"] = std::move(accounts);
  return document;
}

std::string Wallet::to_json() const {
  if (is_locked()) throw error::ValueError("Cannot serialize a wallet with locked/encrypted accounts.");
  return wallet_json(to_dict());
}

utils::Awaitable<void> Wallet::save() {
  if (!storage_) co_return;
  std::optional<json> document;
  // Three cases. Encryption requested with a known password gives an encrypted document. Requested
  // with no password while unlocked resets the preference and writes in the clear. Requested with
  // no password while locked keeps the preference and writes whatever the accounts hold.
  if (preferences_.get(ENCRYPT_ON_DISK, false) == true) {
    if (encryption_password_) {
      document = to_dict(encryption_password_);
    } else if (!is_locked()) {
      VLOG_WARNING(logger(),
                   "Disk encryption requested but no password available for encryption. Resetting encryption "
                   "preferences and saving wallet in an unencrypted state.");
      preferences_.set(ENCRYPT_ON_DISK, false);
    }
  }
  if (!document) document = to_dict();
  // The document is built before the lock is taken, so each save captures the state at the moment
  // it was asked for; the lock then orders the writes.
  auto guard = co_await save_lock_.lock();
  if (!file_pool_) {
    storage_->write(*document);
    co_return;
  }
  // The lambda owns copies of the storage and the document, so the pool thread reads no wallet
  // state while the loop carries on.
  auto write = [storage = *storage_, document = std::move(*document)] { storage.write(document); };
  co_await utils::run_blocking(*file_pool_, std::move(write));
}

crypto::Sha256Digest Wallet::hash() const {
  utils::Sha256Hasher hasher;
  if (is_encrypted()) {
    if (!encryption_password_)
      throw error::ValueError("Encryption is enabled but no password is available, cannot generate hash.");
    // The password goes in first when encrypted, so changing the password changes the hash.
    hasher.update(*encryption_password_);
  }
  hasher.update(preferences_.hash());
  std::vector<const Account*> sorted;
  for (const auto& account : accounts_) sorted.push_back(account.get());
  // Sorting by id makes the hash independent of account order, so installations holding the same
  // accounts in different orders agree.
  std::sort(sorted.begin(), sorted.end(), [](const Account* a, const Account* b) { return a->id() < b->id(); });
  for (const Account* account : sorted) hasher.update(account->hash());
  return hasher.digest();
}

std::string Wallet::pack(const std::string& password) const {
  if (is_locked()) throw error::ValueError("Cannot pack a wallet with locked/encrypted accounts.");
  return pack_wallet(password, to_dict());
}

json Wallet::unpack(const std::string& password, const std::string& data) { return unpack_wallet(password, data); }

std::pair<std::vector<Account*>, std::vector<Account*>> Wallet::merge(LedgerProvider& manager,
                                                                      const std::optional<std::string>& password,
                                                                      const std::string& data) {
  if (is_locked()) throw error::ValueError("Cannot sync apply on a locked wallet.");
  json received;
  if (password) {
    received = unpack(*password, data);
  } else {
    // With exceptions off, bad JSON yields a discarded value instead of throwing; it is reported
    // with the same error as a non-object.
    received = json::parse(data, nullptr, false);
    if (received.is_discarded() || !received.is_object())
      throw error::ValueError("The received wallet is not a JSON object.");
  }
  // Every entry is read and checked before anything changes, so a bad one leaves the wallet
  // as it was. Then, in the received order, each entry is merged into the account of its id
  // (ours, or one an earlier entry adds) or its account is added.
  struct Step {
    Account* merge_into = nullptr;
    const json* entry = nullptr;
    std::unique_ptr<Account> add;
  };
  std::vector<Step> steps;
  for (const auto& entry : account_entries(received)) {
    if (!entry.is_object()) throw error::ValueError("Account entry must be a JSON object.");
    AccountLedger& ledger = manager.get_or_create_ledger(ledger_of(entry));
    // The account id is the address of the entry's public key, found without building an account.
    const std::string id = keys_from_dict(ledger.network(), entry).public_key.address();
    Account* existing = nullptr;
    for (const auto& account : accounts_)
      if (account->id() == id) existing = account.get();
    for (const auto& step : steps)
      if (step.add && step.add->id() == id) existing = step.add.get();
    if (existing) {
      existing->check_merge(entry);
      steps.push_back({existing, &entry, nullptr});
    } else {
      // Account::read only builds the account; the wallet takes it in the second pass through
      // Account::adopt, after every entry has been checked.
      steps.push_back({nullptr, nullptr, Account::read(ledger, *this, entry)});
    }
  }
  // Preferences change only once every entry has passed its checks, and before any account
  // changes.
  if (const auto found = received.find("preferences"); found != received.end() && !found->is_null())
    preferences_.merge(*found);
  std::vector<Account*> added, merged;
  for (auto& step : steps) {
    if (step.add) {
      added.push_back(&Account::adopt(std::move(step.add)));
    } else {
      step.merge_into->merge(*step.entry);
      merged.push_back(step.merge_into);
    }
  }
  return {added, merged};
}

// ---- locking ----

bool Wallet::is_locked() const {
  return std::any_of(accounts_.begin(), accounts_.end(), [](const auto& account) { return account->encrypted(); });
}

utils::Awaitable<bool> Wallet::unlock(std::string password) {
  std::vector<Account*> decrypted;
  for (const auto& account : accounts_) {
    if (!account->encrypted()) continue;
    if (account->decrypt(password)) {
      decrypted.push_back(account.get());
      continue;
    }
    // All or nothing: a half-unlocked wallet would save some secrets in the clear. Encrypting
    // again with the vectors the decryption found gives back the very same texts.
    for (Account* undo : decrypted) undo->encrypt(password);
    co_return false;
  }
  // The password is kept only when every account decrypted. The newly decrypted accounts then
  // prime their channel-key caches, which need the private key.
  encryption_password_ = std::move(password);
  for (Account* account : decrypted) co_await account->deterministic_channel_keys().ensure_cache_primed();
  co_return true;
}

void Wallet::lock() {
  // Needs a password remembered from unlock or encrypt; accounts that are already encrypted are
  // left as they are.
  if (!encryption_password_) throw error::ValueError("Cannot lock an unencrypted wallet, encrypt first.");
  for (const auto& account : accounts_)
    if (!account->encrypted()) account->encrypt(*encryption_password_);
}

bool Wallet::is_encrypted() const {
  return is_locked() || (preferences_.get(ENCRYPT_ON_DISK, false) == true && encryption_password_.has_value());
}

utils::Awaitable<bool> Wallet::encrypt(std::string password) {
  if (is_locked()) throw error::ValueError("Cannot re-encrypt a locked wallet, unlock first.");
  if (password.empty()) throw error::ValueError("Cannot encrypt with blank password.");
  // The password and preference are set before saving, so save takes its encrypted branch.
  encryption_password_ = std::move(password);
  preferences_.set(ENCRYPT_ON_DISK, true);
  co_await save();
  co_return true;
}

utils::Awaitable<bool> Wallet::decrypt() {
  if (is_locked()) throw error::ValueError("Cannot decrypt a locked wallet, unlock first.");
  // The password stays remembered; only the preference changes, so save writes in the clear and
  // is_encrypted turns false unless an account is locked.
  preferences_.set(ENCRYPT_ON_DISK, false);
  co_await save();
  co_return true;
}

}  // namespace vorn::wallet
