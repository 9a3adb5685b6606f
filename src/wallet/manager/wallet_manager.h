#pragma once
// The service's entry to the wallet: the settings turned into a ledger configuration, the
// old-format wallet file converted, the wallet files loaded (an empty default wallet gets an
// account), the ledgers started and stopped, and what the API and the file manager need
// beyond the ledger: the best block hash, a fresh address, any transaction, paying for a
// priced stream. Loop-only.
//
// Ledgers are made by the LedgerFactory given at construction, one per network, and live
// as long as the manager; wallets are owned here and point at them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/async_fwd.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/ledger/managed_ledger.h"
#include "wallet/manager/migration.h"

namespace boost::asio {
class thread_pool;
}

namespace vorn::conf {
class Config;
}

namespace vorn::wallet {

// The ledger id of a blockchain_name setting ("vorncrd_main" -> "vrc_mainnet");
// error::ValueError for another name.
std::string ledger_id_for_blockchain(std::string_view blockchain_name);

// The ledger configuration the settings give: auto_connect, no explicit servers, the
// vornum_servers as defaults, the known hubs, jurisdiction, hub_timeout,
// concurrent_hub_requests, wallet_dir as data_path, transaction_cache_size, and
// fee_per_name_char from VORN_FEE_PER_NAME_CHAR when that is set, and the regression-test
// chain's genesis from VORN_REGTEST_GENESIS_HASH (a local test chain's own; error::ValueError
// unless 64 lowercase hex digits). `environment` stands in for the process environment in
// tests.
LedgerConfig ledger_config_from_settings(conf::Config& config,
                                         const std::optional<std::map<std::string, std::string>>& environment = std::nullopt);

// The file of a wallet id in the wallets folder. Ids from settings and callers are plain
// names (not empty, not "." or "..", no "/" or NUL), so the path never leaves the folder;
// error::ValueError for anything else.
std::filesystem::path wallet_file_path(const std::filesystem::path& wallets_directory, std::string_view wallet_id);

class WalletManager : public LedgerProvider {
 public:
  // config: the settings (null for a manager built from a plain map); file_pool: where
  // wallet files and the settings file are written (null: on the loop's thread).
  explicit WalletManager(LedgerFactory& factory, conf::Config* config = nullptr,
                         boost::asio::thread_pool* file_pool = nullptr);
  WalletManager(const WalletManager&) = delete;
  WalletManager& operator=(const WalletManager&) = delete;
  ~WalletManager() override;

  // The service's start-up path: the ledger of blockchain_name with the settings'
  // configuration; "wallets" under wallet_dir made if missing and an old-format
  // "default_wallet" in it converted; a vornum_servers setting equal to its default unset;
  // the wallets of the `wallets` setting loaded and the coin selection strategy set; an
  // empty default wallet given an account, a locked one "encrypt-on-disk", each saved; the
  // converted keys' addresses derived into the (briefly opened) database. The ledgers are
  // not started. Conversion failures of the old wallet file propagate and stop start-up.
  static utils::Awaitable<std::unique_ptr<WalletManager>> from_vornnet_config(
      conf::Config& config, LedgerFactory& factory, boost::asio::thread_pool* file_pool = nullptr,
      std::optional<std::map<std::string, std::string>> environment = std::nullopt);
  // Ledgers from "ledgers" (ledger id -> configuration map) and wallets from "wallets" (file
  // paths).
  static std::unique_ptr<WalletManager> from_config(const nlohmann::json& map, LedgerFactory& factory);

  // ---- ledgers and wallets ----
  // The network's ledger, made with the configuration (an empty one when none) if there is
  // none yet; an existing one keeps its configuration. error::ValueError for an unknown id.
  ManagedLedger& get_or_create_ledger(std::string_view ledger_id, std::optional<LedgerConfig> config);
  AccountLedger& get_or_create_ledger(std::string_view ledger_id) override;
  Wallet& import_wallet(const std::filesystem::path& path);

  const std::vector<std::unique_ptr<Wallet>>& wallets() const { return wallets_; }
  const std::map<std::string, std::unique_ptr<ManagedLedger>, std::less<>>& ledgers() const { return ledgers_; }
  bool running() const { return running_; }
  conf::Config* config() const { return config_; }

  Wallet* default_wallet() const;
  Account* default_account() const;
  std::vector<Account*> accounts() const;
  // The default account's ledger, else the only ledger; error::ValueError when there is none.
  ManagedLedger& ledger() const;
  Database& db() const { return ledger().db(); }

  // ---- life cycle ----
  // All ledgers, concurrently.
  utils::Awaitable<void> start();
  utils::Awaitable<void> stop();
  // The default ledger gets a fresh configuration from the settings and is restarted.
  utils::Awaitable<void> reset();

  // ---- lookups ----
  // The default wallet for no id.
  Wallet* get_wallet_or_default(const std::optional<std::string>& wallet_id) const;
  // error::WalletNotLoadedError with the id.
  Wallet& get_wallet_or_error(const std::string& wallet_id) const;
  // 0 for a wallet without accounts.
  utils::Awaitable<std::int64_t> get_balance(Wallet& wallet);
  // Whether the default wallet is locked.
  bool check_locked() const;

  // ---- the chain ----
  // The tip header's hash, or the genesis hash while no header is stored.
  std::string get_best_blockhash() const;
  // A receiving address of the default account that no transaction has used yet.
  utils::Awaitable<std::string> get_unused_address();
  // The database's copy, else the server's (verified against the stored headers when
  // mined). Server errors come back as {"success": false, "code", "message"} maps.
  using TransactionOrError = std::variant<TransactionPtr, nlohmann::json>;
  utils::Awaitable<TransactionOrError> get_transaction(std::string txid);

  // ---- paying ----
  // Pays the stream's fee (converted to dewies) to the fee's address, else to the claim
  // output's own, funded by the accounts, change to the first. Unless overridden, a fee
  // above max_key_fee fails with error::KeyFeeAboveMaxAllowedError naming both amounts.
  utils::Awaitable<Transaction> create_purchase_transaction(std::vector<Account*> accounts, const Output& txo,
                                                            FeeConverter& exchange, bool override_max_key_fee = false);
  utils::Awaitable<void> broadcast_or_release(const Transaction& tx, bool blocking = false);

  // Derives the default account's addresses up to the number of converted keys on each
  // chain (the database must be open) and logs whether every old address came back.
  utils::Awaitable<void> migrate_addresses(const MigratedKeys& keys);

 private:
  LedgerFactory& factory_;
  conf::Config* config_;
  boost::asio::thread_pool* file_pool_;
  std::map<std::string, std::unique_ptr<ManagedLedger>, std::less<>> ledgers_;
  std::vector<std::unique_ptr<Wallet>> wallets_;
  bool running_ = false;
};

}  // namespace vorn::wallet
