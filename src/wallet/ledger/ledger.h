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
#include <exception>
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
#include "utils/clock.h"
#include "utils/event.h"
#include "utils/stream_controller.h"
#include "utils/task_group.h"
#include "wallet/account/account_ledger.h"
#include "wallet/db/database.h"
#include "wallet/header_network.h"
#include "wallet/header_sync.h"
#include "wallet/ledger/managed_ledger.h"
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

// Ready-made parts (tests, or a manager sharing them); made from the configuration when
// null. The ledger opens and closes the database and headers either way, and starts and stops
// the client.
struct LedgerParts {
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
  // Sums over the supports of each claim: unspent ones the accounts made to themselves,
  // ones they funded for others, ones others paid to them.
  bool include_sent_supports = false;
  bool include_sent_tips = false;
  bool include_received_tips = false;

  bool any() const {
    return include_purchase_receipt || include_is_my_output || include_sent_supports || include_sent_tips ||
           include_received_tips;
  }
};

struct RemoteAnswer {
  std::vector<ResolveAnswer> answers;
  BlockedSummary blocked;
  std::uint32_t offset = 0;
  std::uint32_t total = 0;
  // The fetched transactions the outputs belong to (signature checks read their inputs).
  std::shared_ptr<const std::vector<Transaction>> transactions;
};

class Ledger final : public ManagedLedger, private HeaderSyncListener {
 public:
  // Entries of the balance cache.
  static constexpr std::size_t kBalanceCacheSize = 32768;
  static constexpr std::size_t kSubscribeBatch = 1000;
  static constexpr std::size_t kTransactionBatch = 100;
  static constexpr std::int64_t kDefaultFeePerByte = 50;

  Ledger(const boost::asio::any_io_executor& executor, std::string_view ledger_id, LedgerConfig config,
         LedgerParts parts = {});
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
  utils::Awaitable<void> start() override;
  utils::Awaitable<void> stop() override;
  // Taken by the next start(): a client made from the configuration is made again.
  void set_config(LedgerConfig config) override;
  const LedgerConfig& config() const override { return config_; }
  void set_coin_selection_strategy(std::string strategy) override { coin_selection_strategy = std::move(strategy); }
  std::string genesis_hash() const override;
  std::optional<std::string> tip_hash() const override;
  utils::Awaitable<nlohmann::json> get_transaction_and_merkle(std::string txid) override;
  utils::Awaitable<nlohmann::json> get_server_features() override;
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
                                                  std::optional<nlohmann::json> merkle);
  utils::Awaitable<void> maybe_verify_transaction(Transaction& tx, int height, nlohmann::json merkle) override {
    return maybe_verify_transaction(tx, height, std::optional<nlohmann::json>(std::move(merkle)));
  }
  // Display hex of the root from the branches (display hex each), the position bits and the
  // transaction hash (internal order).
  static std::string get_root_of_merkle_tree(const std::vector<std::string>& branches, std::uint64_t position,
                                             const Hash32& tx_hash);
  const std::set<std::string>& out_of_sync() const { return out_of_sync_; }

  // ---- sending ----
  // On a failed broadcast the inputs' reservations are released and the failure raised;
  // with blocking, waits for the transaction to reach the wallet's histories.
  utils::Awaitable<void> broadcast_or_release(const Transaction& tx, bool blocking = false) override;
  // error::TimeoutError "Timed out waiting for transaction. <id>" after timeout seconds
  // (600 when none).
  utils::Awaitable<void> wait(const Transaction& tx, int height = -1, std::optional<double> timeout = 1.0);
  // "sqlite" (the database's banded search), or a strategy of the coin selector.
  std::string coin_selection_strategy = "sqlite";
  // Seconds a broadcast may take as a whole, retries included (error::TimeoutError after).
  double broadcast_timeout = 60.0;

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

  // ---- queries the API calls (ledger_queries.cpp) ----
  // A status notification of the server: an update task for an address we subscribed; any
  // other address is logged and ignored. True when an update was started.
  bool process_status_update(std::string address, std::optional<std::string> status);
  // POSTs "support_sum" with the params to the server's HTTP URL; the answer's "result".
  utils::Awaitable<nlohmann::json> sum_supports(std::string server_url, nlohmann::json params);
  // page_size claims of the collection from offset, in the collection's order, found by one
  // claim search; null where an id found nothing. A failed search is logged and gives an
  // empty list.
  utils::Awaitable<std::vector<std::shared_ptr<const Output>>> resolve_collection(const Output& collection,
                                                                                  std::size_t offset = 0,
                                                                                  std::size_t page_size = 1);
  // Local queries, forwarded to the database. With resolve, claims are replaced by their
  // resolved outputs keeping the local annotations (a resolve error goes to meta["error"]),
  // and signed supports get their channel from one claim search.
  utils::Awaitable<std::vector<OutputPtr>> get_txos(TxoFilter filter, db::Constraints constraints = {},
                                                    bool resolve = false);
  utils::Awaitable<std::int64_t> get_txo_count(TxoFilter filter, db::Constraints constraints = {});
  // Coins only: outputs of types other and purchase.
  utils::Awaitable<std::vector<OutputPtr>> get_utxos(TxoFilter filter, db::Constraints constraints = {});
  utils::Awaitable<std::int64_t> get_utxo_count(TxoFilter filter, db::Constraints constraints = {});
  utils::Awaitable<std::vector<TransactionPtr>> get_transactions(std::vector<std::string> accounts,
                                                                 db::Constraints constraints = {},
                                                                 bool read_only = false);
  utils::Awaitable<std::int64_t> get_transaction_count(std::vector<std::string> accounts,
                                                       db::Constraints constraints = {}, bool read_only = false);
  // claim_types: names ("stream", "channel", ...); all claim types when empty.
  utils::Awaitable<std::vector<OutputPtr>> get_claims(TxoFilter filter, db::Constraints constraints = {},
                                                      bool resolve = false, std::vector<std::string> claim_types = {});
  utils::Awaitable<std::int64_t> get_claim_count(TxoFilter filter, db::Constraints constraints = {},
                                                 std::vector<std::string> claim_types = {});
  utils::Awaitable<std::vector<OutputPtr>> get_streams(TxoFilter filter, db::Constraints constraints = {},
                                                       bool resolve = false);
  utils::Awaitable<std::int64_t> get_stream_count(TxoFilter filter, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_channels(TxoFilter filter, db::Constraints constraints = {},
                                                        bool resolve = false);
  utils::Awaitable<std::int64_t> get_channel_count(TxoFilter filter, db::Constraints constraints = {});
  // resolve_claims > 0: each collection's first claims (resolve_collection) in `claims`.
  utils::Awaitable<std::vector<OutputPtr>> get_collections(TxoFilter filter, db::Constraints constraints = {},
                                                           std::size_t resolve_claims = 0, bool resolve = false);
  utils::Awaitable<std::int64_t> get_collection_count(TxoFilter filter, db::Constraints constraints = {});
  utils::Awaitable<std::vector<OutputPtr>> get_supports(TxoFilter filter, db::Constraints constraints = {},
                                                        bool resolve = false);
  utils::Awaitable<std::int64_t> get_support_count(TxoFilter filter, db::Constraints constraints = {});
  // With resolve, each purchase's purchased_claim from one claim search (none when it fails).
  utils::Awaitable<std::vector<OutputPtr>> get_purchases(std::vector<std::string> accounts,
                                                         db::Constraints constraints = {}, bool resolve = false,
                                                         bool read_only = false);
  utils::Awaitable<std::int64_t> get_purchase_count(std::vector<std::string> accounts,
                                                    db::Constraints constraints = {}, bool read_only = false);
  utils::Awaitable<std::int64_t> get_txo_sum(TxoFilter filter, db::Constraints constraints = {});
  // Daily sums from start_day (ISO date) or days_back before the tip, to end_day or
  // days_after past the start when given.
  utils::Awaitable<std::vector<std::pair<std::string, std::int64_t>>> get_txo_plot(
      TxoFilter filter, db::Constraints constraints = {}, std::optional<std::string> start_day = std::nullopt,
      std::int64_t days_back = 0, std::optional<std::string> end_day = std::nullopt,
      std::optional<std::int64_t> days_after = std::nullopt);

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
  struct GapCheck {
    utils::Event done;
    std::exception_ptr error;
  };
  // Keeps the gap of the manager's chain after a history update, sharing a queued check.
  utils::Awaitable<void> keep_address_gap(AddressManager& manager);
  utils::Awaitable<void> run_gap_check(AddressManager* manager, std::shared_ptr<GapCheck> check);
  utils::Awaitable<void> save_batch(std::string address, std::vector<std::shared_ptr<Transaction>> txs,
                                    std::string history);
  utils::Awaitable<void> log_accounts();

  // The client's parts for a (re)start from config_.
  void make_client();
  // The client's clock (the system clock unless the configuration names one).
  utils::Clock& clock() const { return config_.network.clock ? *config_.network.clock : utils::system_clock(); }

  // Local query helpers (ledger_queries.cpp).
  std::vector<Account*> accounts_with_ids(const std::vector<std::string>& ids) const;
  utils::Awaitable<std::vector<OutputPtr>> resolve_local(std::vector<std::string> account_ids,
                                                         std::vector<OutputPtr> txos);
  utils::Awaitable<void> annotate_claims(const std::vector<std::string>& account_ids,
                                         std::vector<std::string> claim_ids, const InflateOptions& options,
                                         RemoteAnswer& result);

  boost::asio::any_io_executor executor_;
  const LedgerKind& kind_;
  LedgerConfig config_;
  // Whether network_ was handed in (kept across set_config) or made here.
  bool given_network_ = false;
  bool client_stale_ = false;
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
  // Addresses we asked the server to watch: its status notifications are only taken for these.
  std::set<std::string> subscribed_;
  // Per address chain, the gap check waiting to start.
  std::map<AddressManager*, std::shared_ptr<GapCheck>> gap_checks_;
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

// Real ledgers for the wallet manager, on the executor.
class NetworkLedgerFactory final : public LedgerFactory {
 public:
  explicit NetworkLedgerFactory(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  std::unique_ptr<ManagedLedger> create(std::string_view ledger_id, LedgerConfig config) override;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace vorn::wallet::ledger
