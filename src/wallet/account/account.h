#pragma once
// An account: one key tree of a wallet. A seed phrase (or a bare extended key) gives the root
// keys; two address chains hand out addresses and keep a gap of unused ones ahead; channel
// keys are derived or imported; to_dict/from_dict are its entry in the wallet file. Its
// addresses live in the ledger's wallet database, and the queries below are that database's
// with the account as constraint.
//
// Everything runs on the loop. An account is made through generate or from_dict, which hand
// it to its wallet (the owner) and register it with its ledger.

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "db/query.h"
#include "utils/async_fwd.h"
#include "wallet/account/account_ledger.h"
#include "wallet/account/address_manager.h"
#include "wallet/account/channel_keys.h"
#include "wallet/db/database.h"
#include "wallet/ledger.h"
#include "wallet/wallet_crypto.h"

namespace vorn::wallet {

class Wallet;

// Which unspent outputs a balance counts.
struct BalanceOptions {
  // > 0: only outputs mined at least this deep under the local header height.
  int confirmations = 0;
  // false: only outputs of type other and purchase.
  bool include_claims = false;
  bool read_only = false;
  db::Constraints constraints;
};

struct FundOptions {
  std::optional<std::int64_t> amount;  // dewies, split evenly over `outputs` outputs
  bool everything = false;             // spend every unspent output (matching `constraints`)
  std::int64_t outputs = 1;
  bool broadcast = false;  // false: the reservations are released and the transaction returned
  db::Constraints constraints;
};

// The keys an account entry gives: the root private key when it is readable (unencrypted,
// with a seed or an extended private key), and always the root public key. error::ValueError
// for an entry that lacks a readable public key or holds values of the wrong kind.
struct EntryKeys {
  std::optional<crypto::PrivateKey> private_key;
  crypto::PublicKey public_key;
};
EntryKeys keys_from_dict(const crypto::Network& network, const nlohmann::ordered_json& entry);

// Outputs read from the wallet database get the wallet's channel keys: each channel claim, and
// each channel attached to a signed claim or support, its private key from the first of the
// wallet's accounts that holds it. Shared channels are copied once, never changed in place.
void attach_channel_keys(const Wallet& wallet, std::vector<OutputPtr>& txos);

class Account final : public AccountBase {
 public:
  // The pass phrase every account's seed is stretched with.
  static constexpr std::string_view SEED_PASSPHRASE = "quepid";

  // A fresh seed phrase. address_generator: an "address_generator" entry, or null for
  // deterministic chains with the default gaps.
  static Account& generate(AccountLedger& ledger, Wallet& wallet, std::optional<std::string> name = std::nullopt,
                           const nlohmann::ordered_json& address_generator = nullptr);
  static Account& from_dict(AccountLedger& ledger, Wallet& wallet, const nlohmann::ordered_json& entry);
  // The two halves of from_dict: an account read from its entry but not yet in its wallet or
  // ledger, and handing it to them.
  static std::unique_ptr<Account> read(AccountLedger& ledger, Wallet& wallet, const nlohmann::ordered_json& entry);
  static Account& adopt(std::unique_ptr<Account> account);

  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() override;

  // ---- AccountBase ----
  AccountLedger* ledger() const override { return &ledger_; }
  const Wallet* wallet() const override { return &wallet_; }
  utils::Awaitable<std::string> get_or_create_usable_change_address() override;

  // ---- identity and entry ----
  // The address of the root public key.
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& seed() const { return seed_; }
  const std::string& private_key_string() const { return private_key_string_; }
  bool encrypted() const { return encrypted_; }
  // Null while encrypted and for watch-only accounts.
  const std::optional<crypto::PrivateKey>& private_key() const { return private_key_; }
  const crypto::PublicKey& public_key() const { return public_key_; }
  std::int64_t modified_on() const { return modified_on_; }
  const nlohmann::ordered_json& channel_keys() const { return channel_keys_; }
  const crypto::Network& network() const { return ledger_.network(); }

  // The entry, keys in the file's order. With a password an unencrypted account's seed and
  // key are written encrypted (with this account's vector for each field, so the text is the
  // same each time); the account itself stays as it is.
  nlohmann::ordered_json to_dict(const std::optional<std::string>& encrypt_password = std::nullopt,
                                 bool include_channel_keys = true) const;
  // SHA-256 of the entry without channel keys, then each channel key address in order.
  // error::ValueError "Cannot hash an encrypted account." while encrypted.
  crypto::Sha256Digest hash() const;
  // A newer received entry ("modified_on") gives its name and generator settings; channel
  // keys are merged in every case, none lost.
  void merge(const nlohmann::ordered_json& entry);
  // error::ValueError for an entry merge would refuse; nothing changes.
  void check_merge(const nlohmann::ordered_json& entry) const;

  // ---- encryption ----
  // error::ValueError "Key is already encrypted.".
  void encrypt(const std::string& password);
  // false, leaving the account as it was, for a wrong password or text that is not a seed
  // phrase or key; error::ValueError "Key is not encrypted.".
  bool decrypt(const std::string& password);

  // ---- addresses ----
  AddressManager& receiving() const { return *receiving_; }
  // The receiving manager itself for a single-key account.
  AddressManager& change() const { return *change_view_; }
  // Chain number to manager: {0, 1}, or {0} for a single-key account.
  const std::map<int, AddressManager*>& address_managers() const { return address_managers_; }
  std::string_view address_generator_name() const { return receiving_->name(); }
  nlohmann::ordered_json address_generator_to_dict() const;

  utils::Awaitable<std::vector<std::string>> ensure_address_gap();
  utils::Awaitable<std::vector<std::string>> get_addresses(db::Constraints constraints = {}, bool read_only = false);
  utils::Awaitable<std::vector<AddressRecord>> get_address_records(db::Constraints constraints = {},
                                                                   bool read_only = false);
  utils::Awaitable<std::int64_t> get_address_count(db::Constraints constraints = {}, bool read_only = false);
  // error::ValueError "Cannot get private key on encrypted wallet account." while encrypted.
  crypto::PrivateKey get_private_key(int chain, std::int64_t index) const;
  crypto::PublicKey get_public_key(int chain, std::int64_t index) const;
  // {"max_change_gap", "max_receiving_gap"}.
  utils::Awaitable<nlohmann::ordered_json> get_max_gap();
  // Deterministic chains: gaps of max(20, largest receiving gap + 1) and max(6, largest
  // change gap + 1); the wallet is saved when either changed.
  utils::Awaitable<void> save_max_gap();

  // ---- channel keys ----
  DeterministicChannelKeyManager& deterministic_channel_keys() { return deterministic_channel_keys_; }
  utils::Awaitable<crypto::PrivateKey> generate_channel_private_key();
  void add_channel_private_key(const crypto::PrivateKey& key);
  // An imported key of that 33-byte public key, else a derived one seen so far.
  std::optional<crypto::PrivateKey> get_channel_private_key(std::span<const std::uint8_t> public_key_bytes) const;
  // Channel keys re-keyed by the address of the key each holds (unreadable ones kept, with a
  // warning); the wallet is saved when that changed anything.
  utils::Awaitable<void> maybe_migrate_certificates();

  // ---- balances and the wallet database ----
  utils::Awaitable<std::int64_t> get_balance(BalanceOptions options = {});
  utils::Awaitable<DetailedBalance> get_detailed_balance(int confirmations = 0, bool read_only = false);
  // id, name, ledger, coins, satoshis, encrypted, public_key, address_generator, certificates,
  // and seed when asked.
  utils::Awaitable<nlohmann::ordered_json> get_details(bool show_seed = false, BalanceOptions options = {});

  utils::Awaitable<std::vector<OutputPtr>> get_txos(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_txo_count(TxoFilter filter = {}, db::Constraints constraints = {});
  // Unspent coins: outputs of type other and purchase (claims and supports are not coins).
  utils::Awaitable<std::vector<OutputPtr>> get_utxos(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_utxo_count(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::vector<TransactionPtr>> get_transactions(db::Constraints constraints = {},
                                                                 bool read_only = false);
  utils::Awaitable<std::int64_t> get_transaction_count(db::Constraints constraints = {}, bool read_only = false);
  utils::Awaitable<std::vector<OutputPtr>> get_claims(TxoFilter filter = {}, db::Constraints constraints = {},
                                                      std::vector<std::string> claim_types = {});
  utils::Awaitable<std::int64_t> get_claim_count(TxoFilter filter = {}, db::Constraints constraints = {},
                                                 std::vector<std::string> claim_types = {});
  utils::Awaitable<std::vector<OutputPtr>> get_streams(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_stream_count(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_channels(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_channel_count(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_collections(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_collection_count(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_supports(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_support_count(TxoFilter filter = {}, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_support_summary(bool read_only = false);
  utils::Awaitable<void> release_all_outputs();

  // Moves coins to another account of the same ledger: everything (all less fees becomes
  // change in to_account), or `amount` in `outputs` equal payments to one of its change
  // addresses with change back here. error::ValueError "Can only transfer between accounts of
  // the same ledger.", "outputs must be at least 1." and "An amount is required.".
  utils::Awaitable<Transaction> fund(Account& to_account, FundOptions options);

 private:
  Account(AccountLedger& ledger, Wallet& wallet, const nlohmann::ordered_json& entry);

  TxoFilter mine(TxoFilter filter) const;
  // The query's outputs with the wallet's channel keys, unless the filter asked for no channel
  // information.
  utils::Awaitable<std::vector<OutputPtr>> with_channel_keys(utils::Awaitable<std::vector<OutputPtr>> query,
                                                             bool no_channel_info);
  std::vector<std::string> ids() const { return std::vector<std::string>(1, id_); }
  const InitVector& init_vector(const std::string& field) const;

  AccountLedger& ledger_;
  Wallet& wallet_;
  std::string id_;
  std::string name_;
  std::string seed_;
  std::string private_key_string_;
  bool encrypted_ = false;
  std::optional<crypto::PrivateKey> private_key_;
  crypto::PublicKey public_key_;
  std::int64_t modified_on_ = 0;
  nlohmann::ordered_json channel_keys_ = nlohmann::ordered_json::object();
  // The vector each encrypted field was (or will be) encrypted with, kept so that encrypting
  // again with the same password gives the same text.
  mutable std::map<std::string, InitVector> init_vectors_;
  std::unique_ptr<AddressManager> receiving_;
  std::unique_ptr<AddressManager> change_;  // null for a single-key account (receiving serves)
  AddressManager* change_view_ = nullptr;
  std::map<int, AddressManager*> address_managers_;
  DeterministicChannelKeyManager deterministic_channel_keys_{*this};
};

}  // namespace vorn::wallet
