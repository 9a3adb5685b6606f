#pragma once
// The wallet's view of one chain network: the header store, the wallet database and the
// wallet-server client, kept in step. Every address of every loaded account is subscribed;
// an address whose status hash differs from ours has its missing transactions fetched,
// checked against the stored headers with their merkle proofs and stored. Loop-only.
//
//   LedgerConfig config;
//   config.data_path = wallet_dir;
//   config.network_options = rpc::NetworkOptions::from_config(settings);
//   ledger::Ledger ledger(executor, "vrc_mainnet", std::move(config));
//   co_await ledger.start();        // returns after the first full sync round
//   ... Account::from_dict(ledger, wallet, entry) adds accounts; subscribe_account(account)
//   co_await ledger.stop();

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/async_fwd.h"
#include "utils/async_lock.h"
#include "utils/stream_controller.h"
#include "utils/task_group.h"
#include "wallet/account/account_ledger.h"
#include "wallet/db/database.h"
#include "wallet/header_network.h"
#include "wallet/header_sync.h"
#include "wallet/resolve_result.h"
#include "wallet/rpc/network.h"

namespace vorn::wallet {
class Account;
class Headers;
class NetworkHeaderSource;
}  // namespace vorn::wallet

// The folder's namespace: wallet::Ledger is the interface transactions are built against.
namespace vorn::wallet::ledger {

// One ledger kind: the id (currency and network name), its address prefixes and its headers.
struct LedgerKind {
  std::string id;
  const crypto::Network* network = nullptr;
  std::function<HeaderNetwork()> header_network;
  // Links are checked, difficulty is not (the regression-test chain).
  bool unvalidated_headers = false;
};

// error::ValueError "Ledger with id \"x\" already registered." for an id taken.
void register_ledger_kind(LedgerKind kind);
// The kind of that id; error::ValueError for an unknown id. vrc_mainnet, vrc_testnet and
// vrc_regtest are always there.
const LedgerKind& ledger_kind(std::string_view id);
std::vector<std::string> ledger_kind_ids();

struct LedgerConfig {
  // The wallet directory; the ledger's folder is data_path / ledger id.
  std::filesystem::path data_path;
  std::size_t tx_cache_size = 1024;
  std::int64_t fee_per_byte = 50;
  std::int64_t fee_per_name_char = 0;
  rpc::NetworkOptions network_options;
  // Ready-made parts (tests, or a manager sharing them); made from the settings when null.
  // The ledger opens and closes the database and headers either way, and starts and stops
  // the client.
  std::unique_ptr<Database> db;
  std::unique_ptr<Headers> headers;
  std::unique_ptr<rpc::Network> network;
};

struct TransactionEvent {
  std::string address;
  std::shared_ptr<const Transaction> tx;
};
struct AddressesGeneratedEvent {
  AddressManager* address_manager = nullptr;
  std::vector<std::string> addresses;
};
struct BlockHeightEvent {
  int height = 0;
  int change = 0;
};

// What the wallet adds to remote answers about its own claims.
struct InflateOptions {
  bool include_purchase_receipt = false;
  bool include_is_my_output = false;
};

struct RemoteAnswer {
  std::vector<ResolveAnswer> answers;
  BlockedSummary blocked;
  std::uint32_t offset = 0;
  std::uint32_t total = 0;
  // The fetched transactions the outputs belong to (signature checks read their inputs).
  std::shared_ptr<const std::vector<Transaction>> transactions;
};

class Ledger final : public AccountLedger, private HeaderSyncListener {
 public:
  // Entries of the balance cache.
  static constexpr std::size_t kBalanceCacheSize = 32768;
  static constexpr std::size_t kSubscribeBatch = 1000;
  static constexpr std::size_t kTransactionBatch = 100;

  Ledger(const boost::asio::any_io_executor& executor, std::string_view ledger_id, LedgerConfig config);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // Await stop() first.
  ~Ledger() override;

  const LedgerKind& kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  Headers& headers() { return *headers_; }
  rpc::Network& client() { return *network_; }

  // ---- lifecycle ----
  // Opens the database and headers, connects, syncs the headers, subscribes every account
  // and returns once that first round has finished (on_ready).
  utils::Awaitable<void> start();
  utils::Awaitable<void> stop();
  // One subscription round: subscribe_accounts, wait for every update it started, on_ready.
  utils::Awaitable<void> join_network();
  // Until both task groups are empty.
  utils::Awaitable<void> tasks_are_done();
  // Header sync, subscriptions and history updates running now: non-zero means syncing.
  std::size_t update_tasks_size() const { return update_tasks_.size(); }
  int local_height_including_downloaded_height() const;

  // ---- AccountLedger ----
  const crypto::Network& network() const override { return *kind_.network; }
  FeeRates fee_rates() const override { return fee_rates_; }
  double estimated_julian_day(int height) const override;
  utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t amount, std::vector<AccountBase*> funding_accounts) override;
  utils::Awaitable<void> release_tx(const Transaction& tx) override;
  utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet& wallet,
                                                                                  std::string address) override;
  Database& db() override { return *db_; }
  int local_height() const override;
  utils::Awaitable<void> announce_addresses(AddressManager& manager, std::vector<std::string> addresses) override;
  void add_account(Account& account) override;
  utils::Awaitable<void> broadcast(const Transaction& tx) override;

  // ---- accounts and addresses ----
  const std::vector<Account*>& accounts() const { return accounts_; }
  // Forgets the account (its wallet is being unloaded): no longer synced or counted.
  void remove_account(Account& account);
  utils::Awaitable<void> subscribe_accounts();
  utils::Awaitable<void> subscribe_account(Account& account);
  utils::Awaitable<void> unsubscribe_account(Account& account);
  utils::Awaitable<void> subscribe_addresses(AddressManager* manager, std::vector<std::string> addresses,
                                             std::size_t batch_size = kSubscribeBatch);
  utils::Awaitable<AddressManager*> get_address_manager_for_address(std::string address);
  utils::Awaitable<std::optional<crypto::PublicKey>> get_public_key_for_address(const Wallet& wallet,
                                                                               std::string address);
  utils::Awaitable<Account*> get_account_for_address(const Wallet& wallet, std::string address);

  // ---- synchronisation ----
  // True when the address ended in sync with the server.
  utils::Awaitable<bool> update_history(std::string address, std::optional<std::string> remote_status,
                                        AddressManager* manager = nullptr);
  // The local status (null for no history) and the parsed history.
  utils::Awaitable<std::pair<std::optional<std::string>, std::vector<std::pair<std::string, int>>>>
  get_local_status_and_history(std::string address);
  // The transactions, fetched in batches of kTransactionBatch and verified. With cached,
  // verified transactions of the cache cost no request and fetched ones are cached.
  utils::Awaitable<std::map<std::string, std::shared_ptr<Transaction>>> request_transactions(
      std::vector<std::pair<std::string, int>> pairs, bool cached = false);
  utils::Awaitable<void> maybe_verify_transaction(Transaction& tx, int remote_height,
                                                  std::optional<nlohmann::json> merkle = std::nullopt);
  // Display hex of the root from the branches (display hex each), the position bits and the
  // transaction hash (internal order).
  static std::string get_root_of_merkle_tree(const std::vector<std::string>& branches, std::uint64_t position,
                                             const Hash32& tx_hash);
  const std::set<std::string>& out_of_sync() const { return out_of_sync_; }

  // ---- sending ----
  // On a failed broadcast the inputs' reservations are released and the failure raised;
  // with blocking, waits for the transaction to reach the wallet's histories.
  utils::Awaitable<void> broadcast_or_release(const Transaction& tx, bool blocking = false);
  // error::TimeoutError "Timed out waiting for transaction. <id>" after timeout seconds
  // (600 when none).
  utils::Awaitable<void> wait(const Transaction& tx, int height = -1, std::optional<double> timeout = 1.0);
  // "sqlite" (the database's banded search), or a strategy of the coin selector.
  std::string coin_selection_strategy = "sqlite";

  // ---- remote queries ----
  static constexpr std::size_t kResolveBatch = 100;
  // Each URL's output or error: INVALID "<url> has invalid channel signature" for a stream in
  // a channel whose signature does not verify, NOT_FOUND "<url> did not resolve to a claim"
  // for no answer.
  utils::Awaitable<std::map<std::string, ResolveAnswer>> resolve(std::vector<Account*> accounts,
                                                                 std::vector<std::string> urls,
                                                                 InflateOptions options = {});
  utils::Awaitable<RemoteAnswer> claim_search(std::vector<Account*> accounts, nlohmann::json constraints,
                                              InflateOptions options = {});
  // The first output, or null.
  utils::Awaitable<std::shared_ptr<const Output>> get_claim_by_claim_id(std::string claim_id,
                                                                      std::vector<Account*> accounts = {},
                                                                      InflateOptions options = {});
  // A base64 answer of the server: its transactions fetched (cached, verified) and its
  // outputs built, with the wallet's annotations as asked.
  utils::Awaitable<RemoteAnswer> inflate_answer(std::vector<Account*> accounts, std::string base64,
                                                InflateOptions options = {});

  // ---- balances ----
  // Summed over the accounts, each from the cache when there.
  utils::Awaitable<DetailedBalance> get_detailed_balance(std::vector<Account*> accounts, int confirmations = 0);
  std::size_t balance_cache_size() const { return balance_cache_.size(); }

  // ---- events ----
  const utils::Stream<TransactionEvent>& on_transaction() const { return on_transaction_.stream(); }
  const utils::Stream<AddressesGeneratedEvent>& on_address() const { return on_address_.stream(); }
  const utils::Stream<BlockHeightEvent>& on_header() const { return on_header_.stream(); }
  const utils::Stream<bool>& on_ready() const { return on_ready_.stream(); }

  // ---- transaction history (transaction_history.cpp) ----
  // The accounts' transactions as the database lists them (constraints and order as
  // Database::get_transactions), newest first, each a map: "txid", "timestamp", "date",
  // "confirmations", "value" and "fee" (VRC text), and the lists "claim_info", "update_info",
  // "support_info", "abandon_info", "purchase_info" of the outputs that moved our balance,
  // each with its "balance_delta". Fees count only when every input was ours.
  utils::Awaitable<nlohmann::json> get_transaction_history(std::vector<Account*> accounts,
                                                           db::Constraints constraints = {}, bool read_only = false);
  utils::Awaitable<std::int64_t> get_transaction_history_count(std::vector<Account*> accounts,
                                                               db::Constraints constraints = {},
                                                               bool read_only = false);

 private:
  // The account of the wallet holding the address, with the address's record.
  utils::Awaitable<std::optional<std::pair<Account*, AddressRecord>>> find_wallet_address(const Wallet& wallet,
                                                                                          std::string address);
  struct CacheItem;

  // HeaderSyncListener
  void on_headers_added(int tip_height, int added) override;
  utils::Awaitable<void> rewind_database(int height) override;
  void clear_transaction_cache() override;

  utils::Awaitable<bool> update_history_locked(std::string address, std::optional<std::string> remote_status,
                                               AddressManager* manager);
  utils::Awaitable<void> after_ready();
  utils::Awaitable<void> initial_header_sync();
  utils::Awaitable<void> receive_header(nlohmann::json header);
  utils::Awaitable<nlohmann::json> retriable(std::function<utils::Awaitable<nlohmann::json>()> call);
  utils::AsyncLock& address_lock(const std::string& address);
  std::shared_ptr<CacheItem> cache_item(const std::string& txid, bool create);
  void drop_balances_of_address(const std::string& address);
  utils::Awaitable<void> save_batch(std::string address, std::vector<std::shared_ptr<Transaction>> txs,
                                    std::string history);
  utils::Awaitable<void> log_accounts();

  boost::asio::any_io_executor executor_;
  const LedgerKind& kind_;
  std::filesystem::path path_;
  std::size_t tx_cache_size_;
  FeeRates fee_rates_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<Headers> headers_;
  std::unique_ptr<rpc::Network> network_;
  std::unique_ptr<NetworkHeaderSource> header_source_;
  std::unique_ptr<HeaderSync> header_sync_;

  std::vector<Account*> accounts_;
  // Transaction cache: least recently used at the back.
  std::list<std::string> cache_order_;
  std::unordered_map<std::string, std::pair<std::shared_ptr<CacheItem>, std::list<std::string>::iterator>> cache_;
  // (account id, confirmations) -> balance.
  std::map<std::pair<std::string, int>, DetailedBalance> balance_cache_;
  // Address -> account ids owning it, learnt while syncing; drops the right balances.
  std::map<std::string, std::set<std::string>> address_accounts_;

  utils::TaskGroup update_tasks_;
  utils::TaskGroup other_tasks_;
  utils::AsyncLock reservation_lock_;
  std::map<std::string, std::unique_ptr<utils::AsyncLock>> address_locks_;
  std::set<std::string> out_of_sync_;
  // The server's last status of each out-of-sync address: tried again on each new header,
  // which may bring the block a proof needs.
  std::map<std::string, std::optional<std::string>> retry_status_;
  bool started_ = false;
  std::string server_;  // "host:port" of the current connection, for the log

  utils::StreamController<TransactionEvent> on_transaction_;
  utils::StreamController<AddressesGeneratedEvent> on_address_;
  utils::StreamController<BlockHeightEvent> on_header_;
  utils::StreamController<bool> on_ready_;
  std::vector<utils::Subscription> subscriptions_;
};

}  // namespace vorn::wallet
