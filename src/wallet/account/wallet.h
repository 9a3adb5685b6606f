#pragma once
// A wallet: a named list of accounts (the first is the default) with timestamped
// preferences, kept in one file. It locks and unlocks its accounts as one, keeps their
// secrets encrypted on disk when asked, packs itself for export and synchronisation, and
// merges a wallet received from another installation.
//
// Used only from the loop. Accounts are owned here; the ledgers only point at them.

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/hash.h"
#include "utils/async_fwd.h"
#include "utils/async_lock.h"
#include "wallet/account/account.h"
#include "wallet/account/account_ledger.h"
#include "wallet/wallet_storage.h"

namespace vorn::wallet {

class Wallet {
 public:
  // storage: the file, or none for a wallet held only in memory.
  explicit Wallet(std::string name = "Wallet", TimestampedPreferences preferences = TimestampedPreferences(),
                  std::optional<WalletStorage> storage = std::nullopt);
  Wallet(const Wallet&) = delete;
  Wallet& operator=(const Wallet&) = delete;
  ~Wallet();

  // Reads the file and makes each account on the ledger its entry names.
  static std::unique_ptr<Wallet> from_storage(WalletStorage storage, LedgerProvider& manager);

  // The file's base name, else the name.
  std::string id() const;
  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::optional<WalletStorage>& storage() const { return storage_; }
  TimestampedPreferences& preferences() { return preferences_; }
  const TimestampedPreferences& preferences() const { return preferences_; }
  // Known after unlock or encrypt; never stored.
  const std::optional<std::string>& encryption_password() const { return encryption_password_; }

  // ---- accounts ----
  const std::vector<std::unique_ptr<Account>>& accounts() const { return accounts_; }
  // Takes ownership (Account::generate and from_dict call this).
  Account& add_account(std::unique_ptr<Account> account);
  Account& generate_account(AccountLedger& ledger);
  // Null for a wallet without accounts.
  Account* default_account() const;
  // The default account for no id; else as get_account_or_error.
  Account* get_account_or_default(const std::optional<std::string>& account_id) const;
  // error::ValueError "Couldn't find account: <id>.".
  Account& get_account_or_error(const std::string& account_id) const;
  // Every account for an empty list.
  std::vector<Account*> get_accounts_or_all(const std::vector<std::string>& account_ids) const;
  // Each account's details, "is_default" true for the first.
  utils::Awaitable<nlohmann::ordered_json> get_detailed_accounts(bool show_seed = false, BalanceOptions options = {});

  // ---- the document ----
  nlohmann::ordered_json to_dict(const std::optional<std::string>& encrypt_password = std::nullopt) const;
  // The document as compact JSON; error::ValueError "Cannot serialize a wallet with
  // locked/encrypted accounts." while locked.
  std::string to_json() const;
  // Writes the file (nothing for a wallet in memory): with "encrypt-on-disk" and a known
  // password the secrets go encrypted; asked for without a password while unlocked, the
  // preference is reset and the file written in the clear. The document is made on the loop
  // and written on the file pool when one is set; saves land in the order they were asked.
  utils::Awaitable<void> save();
  // Where file writes go; none (the default) writes on the caller's thread.
  void set_file_pool(boost::asio::thread_pool* pool) { file_pool_ = pool; }
  // The sync hash: the password when encrypted, the preferences' hash, each account's hash
  // in ascending order of id. error::ValueError when encrypted with no password known.
  crypto::Sha256Digest hash() const;
  // error::ValueError "Cannot pack a wallet with locked/encrypted accounts.".
  std::string pack(const std::string& password) const;
  // error::InvalidPasswordError for a wrong password.
  static nlohmann::ordered_json unpack(const std::string& password, const std::string& data);
  // Merges a received wallet (packed with the password, or the plain document without one):
  // preferences by timestamp, each account into the one of the same id, or added. Returns
  // (added, merged). error::ValueError "Cannot sync apply on a locked wallet.".
  std::pair<std::vector<Account*>, std::vector<Account*>> merge(LedgerProvider& manager,
                                                                const std::optional<std::string>& password,
                                                                const std::string& data);

  // ---- locking ----
  // Some account holds only ciphertext.
  bool is_locked() const;
  // Decrypts every encrypted account, or none: when one fails, those already decrypted are
  // encrypted again and false is returned. On success the password is remembered.
  utils::Awaitable<bool> unlock(std::string password);
  // error::ValueError "Cannot lock an unencrypted wallet, encrypt first.".
  void lock();
  // Locked, or encrypted on disk with the password known.
  bool is_encrypted() const;
  // error::ValueError "Cannot re-encrypt a locked wallet, unlock first." or "Cannot encrypt
  // with blank password."; then saves encrypted.
  utils::Awaitable<bool> encrypt(std::string password);
  // error::ValueError "Cannot decrypt a locked wallet, unlock first."; then saves in the clear.
  utils::Awaitable<bool> decrypt();

 private:
  std::string name_;
  TimestampedPreferences preferences_;
  std::optional<WalletStorage> storage_;
  std::optional<std::string> encryption_password_;
  std::vector<std::unique_ptr<Account>> accounts_;
  boost::asio::thread_pool* file_pool_ = nullptr;
  utils::AsyncLock save_lock_;
};

}  // namespace vorn::wallet
