/*
 * Ties the wallet database, the block header store and a wallet-server client into one ledger.
 * start() opens the database and headers, listens for address-status and header notifications,
 * waits for a connection, runs the initial header sync, then join_network subscribes every
 * account's addresses and fires on_ready, after which after_ready clears stale coin reservations.
 * Each status notification becomes an update_history task that, under a per-address lock, compares
 * the SHA-256 of the stored "txid:height:" history with the server's status, fetches missing
 * transactions in batches, checks their merkle proofs against stored headers and saves them.
 * Shared state includes a transaction LRU cache, a balance cache keyed by account id and
 * confirmations, and retry maps that each new header drains; sending, coin reservation and remote
 * claim queries build on the same client.
 */
#include "wallet/ledger/ledger.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "crypto/address.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/clock.h"
#include "utils/event.h"
#include "utils/timeout.h"
#include "utils/log.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/amount.h"
#include "wallet/coin_selection.h"
#include "wallet/headers.h"
#include "wallet/ledger/network_header_source.h"
#include "wallet/rpc/client_session.h"
#include "schema/result.h"
#include "schema/url.h"

namespace vorn::wallet::ledger {

namespace asio = boost::asio;
using json = nlohmann::json;
using History = std::vector<std::pair<std::string, int>>;

namespace {

// The logger is a function-local static, made once on first use and shared by every call.
auto& log() {
  static auto logger = vorn::log::get("vorn.wallet.ledger");
  return logger;
}

// The map is allocated once and never destroyed, so it stays usable during static destruction.
// std::less<> lets ledger_kind look up a string_view without building a string. Of the three
// built-in kinds, only regtest has its unvalidated-headers flag set.
std::map<std::string, LedgerKind, std::less<>>& registry() {
  static auto* kinds = [] {
    auto* map = new std::map<std::string, LedgerKind, std::less<>>();
    map->emplace("vrc_mainnet", LedgerKind{"vrc_mainnet", &crypto::kMainNet, &HeaderNetwork::main, false});
    map->emplace("vrc_testnet", LedgerKind{"vrc_testnet", &crypto::kTestNet, &HeaderNetwork::testnet, false});
    map->emplace("vrc_regtest", LedgerKind{"vrc_regtest", &crypto::kRegTest, &HeaderNetwork::regtest, true});
    return map;
  }();
  return *kinds;
}

// A database constraint that matches the one address row with this exact address.
db::Constraints address_is(const std::string& address) {
  db::Constraints constraints;
  constraints.set("address", address);
  return constraints;
}

// Matches coins that are not reserved and whose txo type is either 0 or purchase, the only coins
// the non-sqlite selection path may pick.
db::Constraints unreserved_coins() {
  db::Constraints constraints;
  constraints.set("txo.is_reserved", false);
  constraints.set("txo.txo_type__in", db::ValueList{std::int64_t{0}, std::int64_t{static_cast<std::int64_t>(TxoType::purchase)}});
  return constraints;
}

// An empty history maps to no status. on_status and subscribe_addresses turn a non-string server
// status into nullopt, so a new address with nothing stored compares equal to it. Any other
// history maps to the hex of its SHA-256.
std::optional<std::string> status_of(const std::string& history) {
  if (history.empty()) return std::nullopt;
  return utils::hex_encode(utils::sha256(history));
}

// "txid:height:" entries; anything malformed ends the parse (the history is then refetched).
History parse_history(std::string_view text) {
  // Example: "aa:5:bb:-1:" gives [(aa,5),(bb,-1)]. A tail such as "cc:7" has no second colon and
  // is dropped.
  History history;
  while (!text.empty()) {
    const auto first = text.find(':');
    if (first == std::string_view::npos) break;
    const auto second = text.find(':', first + 1);
    if (second == std::string_view::npos) break;
    try {
      history.emplace_back(std::string(text.substr(0, first)),
                           std::stoi(std::string(text.substr(first + 1, second - first - 1))));
    } catch (const std::exception&) {
      break;
    }
    // Dropping up to and including the second colon consumes each entry's trailing ':', so the
    // next find starts at the next txid.
    text.remove_prefix(second + 1);
  }
  return history;
}

// Accepts exactly 64 lowercase hex digits. Uppercase digits or any other length fail, which makes
// the remote history parse throw.
bool is_txid(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The server's history of an address, checked: [{"tx_hash", "height"}].
History parse_remote_history(const json& answer) {
  // Any malformed entry rejects the whole answer. update_history catches the ValueError and
  // records the address for a retry.
  if (!answer.is_array()) throw error::ValueError("address history is not a list");
  History history;
  for (const json& item : answer) {
    if (!item.is_object() || !item.contains("tx_hash") || !item["tx_hash"].is_string() || !item.contains("height") ||
        !item["height"].is_number_integer())
      throw error::ValueError("malformed address history entry");
    const auto txid = item["tx_hash"].get<std::string>();
    const auto height = item["height"].get<std::int64_t>();
    // Heights must lie in -1..100,000,000, which also keeps the cast to int in range.
    if (!is_txid(txid) || height < -1 || height > 100'000'000) throw error::ValueError("malformed address history entry");
    history.emplace_back(txid, static_cast<int>(height));
  }
  return history;
}

// Compares the two histories position by position and prints "-" for the shorter side. Example:
// a=[x:1], b=[x:1,y:7] gives " [1] - vs y:7;".
std::string differing_pairs(const History& a, const History& b) {
  std::string text;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string left = i < a.size() ? fmt::format("{}:{}", a[i].first, a[i].second) : "-";
    const std::string right = i < b.size() ? fmt::format("{}:{}", b[i].first, b[i].second) : "-";
    if (left != right) text += fmt::format(" [{}] {} vs {};", i, left, right);
  }
  return text;
}

// Built outside coroutines (GCC 12 mishandles braced temporaries in coroutine frames).
ResolveAnswer error_answer(std::string name, std::string text) {
  ResolveAnswer answer;
  ResolveAnswer::Error error;
  error.name = std::move(name);
  error.text = std::move(text);
  answer.error = std::move(error);
  return answer;
}

}  // namespace

// Duplicate ids throw. The id is copied before kind is moved, so the map key is never read from a
// moved-from object.
void register_ledger_kind(LedgerKind kind) {
  auto& kinds = registry();
  // The message quotes the id, e.g. Ledger with id "vrc_mainnet" already registered.
  if (kinds.contains(kind.id)) throw error::ValueError("Ledger with id \"" + kind.id + "\" already registered.");
  std::string id = kind.id;
  kinds.emplace(std::move(id), std::move(kind));
}

// Unknown ids throw ValueError. The returned reference stays valid after later registrations,
// because std::map never moves its nodes on insertion.
const LedgerKind& ledger_kind(std::string_view id) {
  auto& kinds = registry();
  const auto found = kinds.find(id);
  if (found == kinds.end()) throw error::ValueError("Unknown ledger " + std::string(id));
  return found->second;
}

// Ids come out in the map's sorted key order.
std::vector<std::string> ledger_kind_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, kind] : registry()) ids.push_back(id);
  return ids;
}

// A cache slot holds a shared_ptr, so the cache and the result maps of request_transactions share
// one Transaction object.
struct Ledger::CacheItem {
  std::shared_ptr<Transaction> tx;
};

// tx_cache_size is clamped to at least 1 (0 or a negative value become 1), so cache_item's
// eviction loop can always make room. Fees fall back to kDefaultFeePerByte and 0 per name
// character. Files live under data_path/<kind id>.
Ledger::Ledger(const asio::any_io_executor& executor, std::string_view ledger_id, LedgerConfig config,
               LedgerParts parts)
    : executor_(executor),
      kind_(ledger_kind(ledger_id)),
      config_(std::move(config)),
      path_(config_.data_path / kind_.id),
      tx_cache_size_(static_cast<std::size_t>(std::max<std::int64_t>(config_.tx_cache_size, 1))),
      fee_rates_{config_.fee_per_byte.value_or(kDefaultFeePerByte), config_.fee_per_name_char.value_or(0)},
      update_tasks_(executor),
      other_tasks_(executor),
      on_transaction_(executor),
      on_address_(executor),
      on_header_(executor),
      on_ready_(executor) {
  // Parts injected by the caller are kept. A missing header store is built from the kind: regtest
  // with a configured genesis hash gets an UnvalidatedHeaders of that genesis, plain regtest gets
  // the stock one, and every other kind gets a validating Headers.
  headers_ = std::move(parts.headers);
  if (!headers_) {
    const std::string file = (path_ / "headers").string();
    if (kind_.unvalidated_headers && config_.regtest_genesis_hash)
      headers_ = std::make_unique<UnvalidatedHeaders>(file, *config_.regtest_genesis_hash);
    else if (kind_.unvalidated_headers)
      headers_ = std::make_unique<UnvalidatedHeaders>(file);
    else
      headers_ = std::make_unique<Headers>(file, kind_.header_network());
  }
  db_ = std::move(parts.db);
  if (!db_) db_ = std::make_unique<Database>(path_ / "blockchain.db", network(), this);
  network_ = std::move(parts.network);
  // Remembers whether the network client was injected, so make_client and set_config never replace
  // an injected one.
  given_network_ = network_ != nullptr;
  make_client();
}

void Ledger::make_client() {
  // The header source and header sync wrap whatever network_ is now, so they are rebuilt whenever
  // the client is. HeaderSync reports back through this ledger as its listener.
  if (!given_network_) network_ = std::make_unique<rpc::Network>(executor_, config_.network);
  header_source_ = std::make_unique<NetworkHeaderSource>(*network_);
  header_sync_ = std::make_unique<HeaderSync>(*headers_, *header_source_, static_cast<HeaderSyncListener&>(*this), kind_.id);
}

void Ledger::set_config(LedgerConfig config) {
  // Files stay where they are: the folder, caches and fees were fixed at construction. The
  // client is made again at the next start (a running one is still in use).
  config_.network = std::move(config.network);
  config_.auto_connect = config.auto_connect;
  // The rebuild waits for the next start(). An injected client is never marked stale.
  client_stale_ = !given_network_;
}

// Order of preference: the configured regtest genesis, then the network's fixed genesis, then the
// hash of stored header 0, else an empty string when no headers are stored.
std::string Ledger::genesis_hash() const {
  if (kind_.unvalidated_headers && config_.regtest_genesis_hash) return *config_.regtest_genesis_hash;
  if (auto hash = kind_.header_network().genesis_hash) return *hash;
  return headers_->len() > 0 ? headers_->hash(0) : std::string();
}

// nullopt on an empty store, otherwise the hash of the tip header.
std::optional<std::string> Ledger::tip_hash() const {
  if (headers_->len() == 0) return std::nullopt;
  return headers_->hash();
}

// The lambda captures the raw client pointer and a copy of txid, so retriable_call can build the
// call again on each retry. The other remote calls in this file follow the same pattern.
utils::Awaitable<json> Ledger::get_transaction_and_merkle(std::string txid) {
  rpc::Network* network = network_.get();
  std::function<utils::Awaitable<json>()> call = [network, txid] { return network->get_transaction_and_merkle(txid); };
  co_return co_await network_->retriable_call(std::move(call));
}

utils::Awaitable<json> Ledger::get_server_features() {
  rpc::Network* network = network_.get();
  std::function<utils::Awaitable<json>()> call = [network] { return network->get_server_features(); };
  co_return co_await network_->retriable_call(std::move(call));
}

// A factory-made ledger gets no injected parts, so the constructor builds every one.
std::unique_ptr<ManagedLedger> NetworkLedgerFactory::create(std::string_view ledger_id, LedgerConfig config) {
  return std::make_unique<Ledger>(executor_, ledger_id, std::move(config));
}

Ledger::~Ledger() {
  // Cancels the listeners, whose lambdas capture this, so none of them runs after destruction.
  for (auto& subscription : subscriptions_) subscription.cancel();
}

double Ledger::estimated_julian_day(int height) const { return headers_->estimated_julian_day(height); }

// An empty store has height -1, which is reported as 0.
int Ledger::local_height() const { return std::max(headers_->height(), 0); }

// Same value as local_height: both read only the header store.
int Ledger::local_height_including_downloaded_height() const { return std::max(headers_->height(), 0); }

// ---- lifecycle ----

utils::Awaitable<void> Ledger::start() {
  // A stale client is rebuilt before anything opens. The database and headers are open before any
  // network work, and started_ is set before the early return taken when auto_connect is off.
  if (client_stale_) {
    make_client();
    client_stale_ = false;
  }
  std::filesystem::create_directories(path_);
  co_await db_->open();
  co_await headers_->open();
  started_ = true;
  if (!config_.auto_connect) co_return;

  // A status change of one of our addresses, or a new header: each its own update task.
  auto on_status = [this](const json& args) {
    // Expected arguments are [address, status]. Malformed notifications are ignored, and a
    // non-string status becomes nullopt.
    if (!args.is_array() || args.size() < 2 || !args[0].is_string()) return;
    std::optional<std::string> status;
    if (args[1].is_string()) status = args[1].get<std::string>();
    process_status_update(args[0].get<std::string>(), std::move(status));
  };
  subscriptions_.push_back(network_->on_status().listen(std::move(on_status)));
  auto on_header = [this](const json& args) {
    if (!args.is_array() || args.empty()) return;
    // Each announced header runs as its own update task, so update_tasks_.join() also waits for
    // header work.
    update_tasks_.add(receive_header(args[0]));
  };
  subscriptions_.push_back(network_->on_header().listen(std::move(on_header)));

  // Remembers the last connected server, used only in log lines.
  auto on_server = [this](const std::string& server) { server_ = server; };
  subscriptions_.push_back(network_->on_connected().listen(std::move(on_server)));

  // Both waiters are taken before the network starts, so a connection or readiness signal fired
  // during startup is not missed.
  auto ready = on_ready_.stream().first();
  auto connected = network_->on_connected().first();
  if (!network_->is_running()) network_->start();
  if (!network_->is_connected()) co_await connected.wait();

  // The header sync finishes before any address sync, so maybe_verify_transaction has headers to
  // check proofs against.
  auto header_task = update_tasks_.add(initial_header_sync());
  co_await header_task.wait();

  // Every later connection subscribes everything again.
  auto on_connected = [this](const std::string&) { other_tasks_.add(join_network()); };
  subscriptions_.push_back(network_->on_connected().listen(std::move(on_connected)));
  // The listener above sees only later connections; the current one is joined here directly.
  other_tasks_.add(join_network());
  // on_ready_ fires only after join_network has joined every update task, including the history
  // updates the subscriptions spawned.
  co_await ready.wait();
  co_await after_ready();
}

// Work the sync spawns goes into other_tasks_, so stop() cancels and joins it.
utils::Awaitable<void> Ledger::initial_header_sync() { co_await header_sync_->initial_sync(other_tasks_); }

utils::Awaitable<void> Ledger::receive_header(json header) {
  // Malformed header notifications are dropped without blaming the server.
  if (!header.is_object() || !header.contains("height") || !header["height"].is_number_integer() ||
      !header.contains("hex") || !header["hex"].is_string())
    co_return;
  // The session is taken before awaiting, so only the server that sent the refused header is
  // aborted; if the client switched meanwhile, nothing is aborted.
  const auto session = network_->client();
  std::string refused;
  try {
    co_await header_sync_->receive_header(header["height"].get<int>(), header["hex"].get<std::string>());
  } catch (const error::Error& e) {
    refused = e.what();
  }
  // Headers that never connect (a bad proof of work, a fork too deep) come from a server
  // on another chain or a lying one: leave it, the client finds another.
  if (!refused.empty()) {
    VLOG_WARNING(log(), "dropping the wallet server: its headers do not fit our chain: {}", refused);
    if (session && session == network_->client()) session->abort();
  }
}

utils::Awaitable<void> Ledger::join_network() {
  VLOG_INFO(log(), "Subscribing and updating accounts.");
  // Subscribing runs as an update task and the join waits for every update task, so readiness
  // comes only after all spawned history updates have finished.
  update_tasks_.add(subscribe_accounts());
  co_await update_tasks_.join();
  on_ready_.add(true);
}

utils::Awaitable<void> Ledger::after_ready() {
  // Nothing is being built at start: a reservation left over is one a crash forgot.
  co_await db_->release_all_outputs();
  // Accounts are handled one after another, in the order they were added.
  for (Account* account : accounts_) {
    co_await account->maybe_migrate_certificates();
    co_await account->save_max_gap();
  }
  // A failure to log account state is reported but does not fail the startup; only cancellation
  // propagates.
  try {
    co_await log_accounts();
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_ERROR(log(), 
        "Failed to display wallet state, please file issue for this bug along with the traceback you see below: {}",
        e.what());
  }
  // Balances follow transactions: a stored transaction drops its accounts' cached balances.
  auto on_tx = [this](const TransactionEvent& event) { drop_balances_of_address(event.address); };
  subscriptions_.push_back(on_transaction_.stream().listen(std::move(on_tx)));
}

utils::Awaitable<void> Ledger::log_accounts() {
  // With more than 10 accounts, only the count is logged, which skips the balance and address
  // queries done for each account.
  if (accounts_.size() > 10) {
    VLOG_INFO(log(), "Loaded {} accounts", accounts_.size());
    co_return;
  }
  for (Account* account : accounts_) {
    BalanceOptions options;
    options.include_claims = true;
    const std::int64_t balance = co_await account->get_balance(options);
    const std::int64_t channels = co_await account->get_channel_count();
    const std::int64_t claims = co_await account->get_claim_count();
    const std::size_t certificates = account->channel_keys().size();
    const std::string coins = dewies_to_vrc(balance);
    // An account with a single address manager is logged as a single-key account without receiving
    // or change address details.
    if (account->address_managers().size() == 1) {
      VLOG_INFO(log(), "Loaded single key account {} with {} VRC. {} channels, {} certificates and {} claims",
                  account->id(), coins, channels, certificates, claims);
    } else {
      const auto receiving = co_await account->receiving().get_addresses();
      const auto change = co_await account->change().get_addresses();
      const int receiving_gap = co_await account->receiving().get_max_gap();
      const int change_gap = co_await account->change().get_max_gap();
      VLOG_INFO(log(), 
          "Loaded account {} with {} VRC, {} receiving addresses (gap: {}), {} change addresses (gap: {}), {} "
          "channels, {} certificates and {} claims. ",
          account->id(), coins, receiving.size(), receiving_gap, change.size(), change_gap, channels, certificates,
          claims);
    }
  }
}

utils::Awaitable<void> Ledger::stop() {
  // Listeners go first so no new tasks are queued, then both task groups are cancelled and joined,
  // then the client stops. Only then are the database and headers closed, when nothing can still
  // use them.
  for (auto& subscription : subscriptions_) subscription.cancel();
  subscriptions_.clear();
  update_tasks_.cancel();
  other_tasks_.cancel();
  co_await update_tasks_.join();
  co_await other_tasks_.join();
  co_await network_->stop();
  // Closed even when a cancelled start never finished opening them (closing is idempotent).
  started_ = false;
  co_await db_->close();
  co_await headers_->close();
}

// Waits for both task groups in turn without cancelling them.
utils::Awaitable<void> Ledger::tasks_are_done() {
  co_await update_tasks_.join();
  co_await other_tasks_.join();
}

// ---- header events ----

void Ledger::on_headers_added(int tip_height, int added) {
  // Reports a batch of connected headers.
  VLOG_INFO(log(), "{}: added {} header blocks, final height {}", kind_.id, added, tip_height);
  // Confirmation counts moved: only balances counting every output still hold.
  std::erase_if(balance_cache_, [](const auto& entry) { return entry.first.second != 0; });
  on_header_.add(BlockHeightEvent{tip_height, added});
  // A copy: a started update may finish its first steps at once and change the map.
  const auto retries = retry_status_;
  // Each address that failed or stayed out of sync is retried with the last status the server gave
  // for it.
  for (const auto& [address, status] : retries) update_tasks_.add(update_history(address, status));
}

utils::Awaitable<void> Ledger::rewind_database(int height) {
  // Every cached balance is dropped, including the zero-confirmation ones that on_headers_added
  // keeps.
  co_await db_->rewind_blockchain(height - 1);
  balance_cache_.clear();
}

void Ledger::clear_transaction_cache() {
  // Both containers are cleared together: cache_ entries hold iterators into cache_order_.
  cache_.clear();
  cache_order_.clear();
}

// ---- accounts and addresses ----

void Ledger::add_account(Account& account) {
  // Accounts are held by non-owning pointer, and adding one twice has no effect.
  if (std::find(accounts_.begin(), accounts_.end(), &account) == accounts_.end()) accounts_.push_back(&account);
}

void Ledger::remove_account(Account& account) {
  std::erase(accounts_, &account);
  // Drops the removed account's cached balances for every confirmation count.
  std::erase_if(balance_cache_, [&](const auto& entry) { return entry.first.first == account.id(); });
}

utils::Awaitable<void> Ledger::subscribe_accounts() {
  // Does nothing while disconnected. Each account subscribes as its own update task, and this
  // waits for all of them.
  if (!network_->is_connected() || accounts_.empty()) co_return;
  VLOG_INFO(log(), "Subscribe to {} accounts", accounts_.size());
  std::vector<utils::Task<void>> tasks;
  for (Account* account : accounts_) tasks.push_back(update_tasks_.add(subscribe_account(*account)));
  for (auto& task : tasks) co_await task.wait();
}

utils::Awaitable<void> Ledger::subscribe_account(Account& account) {
  // Each address manager's known addresses are subscribed before the gap is extended.
  for (const auto& [chain, manager] : account.address_managers()) {
    auto addresses = co_await manager->get_addresses();
    co_await subscribe_addresses(manager, std::move(addresses));
  }
  // New addresses are announced, which subscribes them.
  co_await account.ensure_address_gap();
  co_await account.deterministic_channel_keys().ensure_cache_primed();
}

// Each address leaves subscribed_ before the server is asked to unsubscribe it.
utils::Awaitable<void> Ledger::unsubscribe_account(Account& account) {
  for (const auto& [chain, manager] : account.address_managers()) {
    const auto addresses = co_await manager->get_addresses();
    for (const auto& address : addresses) {
      subscribed_.erase(address);
      co_await network_->unsubscribe_address(address);
    }
  }
}

utils::Awaitable<void> Ledger::announce_addresses(AddressManager& manager, std::vector<std::string> addresses) {
  // Subscribes before the event fires. The vector is copied into the call because it is moved into
  // the event afterwards.
  co_await subscribe_addresses(&manager, addresses);
  VLOG_INFO(log(), "({}) on_address: {}", kind_.id, fmt::join(addresses, ","));
  on_address_.add(AddressesGeneratedEvent{&manager, std::move(addresses)});
}

utils::Awaitable<void> Ledger::subscribe_addresses(AddressManager* manager, std::vector<std::string> addresses,
                                                   std::size_t batch_size) {
  // Nothing happens while disconnected or for an empty list. A batch_size of 0 is raised to 1.
  // Example: 250 addresses with batch_size 100 go out as 100, 100 and 50.
  if (!network_->is_connected() || addresses.empty()) co_return;
  batch_size = std::max<std::size_t>(batch_size, 1);
  // Maps each address to the ids of the accounts owning it, which drop_balances_of_address uses
  // when a transaction for it is stored.
  if (manager)
    for (const auto& address : addresses) address_accounts_[address].insert(manager->account().id());
  std::size_t done = 0;
  for (std::size_t start = 0; start < addresses.size(); start += batch_size) {
    const std::size_t end = std::min(addresses.size(), start + batch_size);
    std::vector<std::string> batch(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                                   addresses.begin() + static_cast<std::ptrdiff_t>(end));
    // Taken before asking: a notification may come before the answer.
    subscribed_.insert(batch.begin(), batch.end());
    rpc::Network* network = network_.get();
    std::function<utils::Awaitable<json>()> call = [network, batch] { return network->subscribe_address(batch); };
    json statuses;
    bool cut_short = false;
    try {
      statuses = co_await retriable(std::move(call));
    } catch (const boost::system::system_error& e) {
      if (!utils::is_cancellation(e)) throw;
      cut_short = true;
    }
    // After a dropped connection, later batches are left unsubscribed and the call returns
    // normally.
    if (cut_short) {
      // A subscription that timed out dropped the connection; the next connection
      // subscribes everything again. Our own cancellation goes on up.
      const auto state = co_await asio::this_coro::cancellation_state;
      // Our own cancellation, or a stopped client, is rethrown as operation_aborted so the
      // caller's cancellation is not swallowed.
      if (state.cancelled() != asio::cancellation_type::none || !network_->is_running())
        throw boost::system::system_error(asio::error::operation_aborted);
      VLOG_WARNING(log(), "subscribing {} addresses was cut short by a lost connection", batch.size());
      co_return;
    }
    // One status per address, in request order. Each status spawns an update_history task that is
    // not awaited here; join_network's join waits for them.
    if (!statuses.is_array() || statuses.size() != batch.size())
      throw error::ValueError("address subscription answered with the wrong number of statuses");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::optional<std::string> status;
      if (statuses[i].is_string()) status = statuses[i].get<std::string>();
      update_tasks_.add(update_history(batch[i], std::move(status), manager));
    }
    done = end;
    VLOG_INFO(log(), "subscribed to {}/{} addresses on {}", done, addresses.size(), server_);
  }
  VLOG_INFO(log(), "finished subscribing to {} addresses on {}", addresses.size(), server_);
}

utils::Awaitable<AddressManager*> Ledger::get_address_manager_for_address(std::string address) {
  // Finds the stored row, then the loaded account with that id and its manager for the row's
  // chain. Returns nullptr when the address is unknown or its account is not loaded.
  const auto record = co_await db_->get_address(address_is(address));
  if (!record) co_return nullptr;
  for (Account* account : accounts_) {
    if (account->id() != record->account) continue;
    const auto& managers = account->address_managers();
    const auto found = managers.find(static_cast<int>(record->chain));
    if (found != managers.end()) co_return found->second;
  }
  co_return nullptr;
}

utils::Awaitable<std::optional<std::pair<Account*, AddressRecord>>> Ledger::find_wallet_address(const Wallet& wallet,
                                                                                              std::string address) {
  // Only accounts of the given wallet are searched, in the order they were added; the first
  // account whose rows hold the address wins.
  for (Account* account : accounts_) {
    if (account->wallet() != &wallet) continue;
    db::Constraints constraints = address_is(address);
    constraints.set("accounts", std::vector<std::string>(1, account->id()));
    auto record = co_await db_->get_address(std::move(constraints));
    if (record) co_return std::make_pair(account, std::move(*record));
  }
  co_return std::nullopt;
}

utils::Awaitable<Account*> Ledger::get_account_for_address(const Wallet& wallet, std::string address) {
  const auto found = co_await find_wallet_address(wallet, std::move(address));
  co_return found ? found->first : nullptr;
}

utils::Awaitable<std::optional<crypto::PrivateKey>> Ledger::get_private_key_for_address(const Wallet& wallet,
                                                                                        std::string address) {
  const auto found = co_await find_wallet_address(wallet, std::move(address));
  if (!found) co_return std::nullopt;
  // The key is derived from the row's chain and its index n.
  co_return found->first->get_private_key(static_cast<int>(found->second.chain), found->second.n);
}

utils::Awaitable<std::optional<crypto::PublicKey>> Ledger::get_public_key_for_address(const Wallet& wallet,
                                                                                     std::string address) {
  const auto found = co_await find_wallet_address(wallet, std::move(address));
  if (!found) co_return std::nullopt;
  co_return found->second.public_key(network());
}

// ---- synchronisation ----

utils::Awaitable<json> Ledger::retriable(std::function<utils::Awaitable<json>()> call) {
  // Every remote call in this ledger goes through the client's retriable_call.
  json answer = co_await network_->retriable_call(std::move(call));
  co_return answer;
}

utils::AsyncLock& Ledger::address_lock(const std::string& address) {
  // One lock per address, made on first use and never removed. Holding it through a unique_ptr
  // keeps the lock at a fixed address while the map grows.
  auto& lock = address_locks_[address];
  if (!lock) lock = std::make_unique<utils::AsyncLock>();
  return *lock;
}

utils::Awaitable<std::pair<std::optional<std::string>, History>> Ledger::get_local_status_and_history(
    std::string address) {
  const auto record = co_await db_->get_address(address_is(address));
  // A missing row or a null history reads as empty text, giving a nullopt status and an empty
  // history.
  const std::string history = record && record->history ? *record->history : std::string();
  co_return std::make_pair(status_of(history), parse_history(history));
}

utils::Awaitable<bool> Ledger::update_history(std::string address, std::optional<std::string> remote_status,
                                              AddressManager* manager) {
  // Updates of one address run one at a time. The retry markers are cleared on entry, so a
  // successful pass leaves the address out of both maps.
  auto guard = co_await address_lock(address).lock();
  out_of_sync_.erase(address);
  retry_status_.erase(address);
  std::string failure;
  try {
    const bool in_sync = co_await update_history_locked(address, remote_status, manager);
    co_return in_sync;
  } catch (const std::exception& e) {
    // Cancellation propagates without marking the address for a retry.
    if (utils::is_cancellation(e)) throw;
    failure = e.what();
  }
  // A server answer we could not use: nothing is rolled back; the next status or header
  // tries again.
  VLOG_WARNING(log(), "updating the history of {} failed: {}", address, failure);
  out_of_sync_.insert(address);
  // The remote status is kept so on_headers_added can retry with it.
  retry_status_[address] = remote_status;
  co_return false;
}

utils::Awaitable<bool> Ledger::update_history_locked(std::string address, std::optional<std::string> remote_status,
                                                     AddressManager* manager) {
  auto [local_status, local_history] = co_await get_local_status_and_history(address);
  // Equal statuses mean the stored history already matches, e.g. both nullopt for a new address
  // with no transactions.
  if (local_status == remote_status) co_return true;

  rpc::Network* network = network_.get();
  std::function<utils::Awaitable<json>()> call = [network, address] { return network->get_history(address); };
  const History remote = parse_remote_history(co_await retriable(std::move(call)));

  const std::set<std::pair<std::string, int>> local_set(local_history.begin(), local_history.end());
  // When every remote pair is already stored, nothing is fetched or rewritten; extra local entries
  // are only logged.
  const bool nothing_new =
      std::all_of(remote.begin(), remote.end(), [&](const auto& pair) { return local_set.contains(pair); });
  if (nothing_new) {
    if (local_history.size() > remote.size())
      VLOG_INFO(log(), "{} transactions we have for {} are not in the remote address history",
                  local_history.size() - remote.size(), address);
    co_return true;
  }

  // The synced prefix is kept as it is; everything after it is fetched.
  std::size_t prefix = 0;
  while (prefix < remote.size() && prefix < local_history.size() && remote[prefix] == local_history[prefix]) ++prefix;
  // One slot per remote position: filled from the kept prefix or from a fetched transaction, and
  // left empty otherwise. Example: local [(a,5),(b,6)], remote [(a,5),(c,7),(b,6)] keep a prefix
  // of 1, so c and b are both fetched.
  std::vector<std::optional<std::string>> entries(remote.size());
  std::map<std::string, std::size_t> position;
  // A txid listed twice maps to its later position.
  for (std::size_t i = 0; i < remote.size(); ++i) position[remote[i].first] = i;
  for (std::size_t i = 0; i < prefix; ++i) entries[i] = fmt::format("{}:{}:", remote[i].first, remote[i].second);
  History wanted(remote.begin() + static_cast<std::ptrdiff_t>(prefix), remote.end());
  // Fetches run in height order, so in the example above b (6) comes before c (7); unconfirmed
  // entries (heights -1 and 0) come first.
  std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.second < b.second; });


  std::size_t synced = 0;
  const std::size_t total = wanted.size();
  std::optional<std::string> saved_history;  // what the last saved batch stored as the history
  // Each batch is saved with a history made of every slot filled so far, in remote order. A sync
  // cut off midway leaves a stored history whose status differs from the server's, so it is
  // retried.
  for (std::size_t start = 0; start < wanted.size(); start += kTransactionBatch) {
    const std::size_t end = std::min(wanted.size(), start + kTransactionBatch);
    History batch(wanted.begin() + static_cast<std::ptrdiff_t>(start), wanted.begin() + static_cast<std::ptrdiff_t>(end));
    auto fetched = co_await request_transactions(std::move(batch));
    std::vector<std::shared_ptr<Transaction>> txs;
    for (auto& [txid, tx] : fetched) {
      // Every claim or update output is offered to each account's deterministic channel keys,
      // whoever owns the address.
      for (Account* account : accounts_)
        for (const Output& txo : tx->outputs())
          if (txo.script().is_claim_name() || txo.script().is_update_claim())
            account->deterministic_channel_keys().maybe_generate_deterministic_key_for_channel(txo);
      const auto at = position.find(txid);
      // A transaction whose proof failed is stored as unconfirmed and left out of the
      // history, so the address stays out of sync and the next status retries it.
      if (at != position.end() && !(remote[at->second].second > 0 && !tx->is_verified))
        entries[at->second] = fmt::format("{}:{}:", txid, remote[at->second].second);
      txs.push_back(tx);
      if (++synced % 100 == 0) VLOG_INFO(log(), "Syncing address {}: {}/{}", address, synced, total);
    }
    std::string partial;
    for (const auto& entry : entries)
      if (entry) partial += *entry;
    // A batch that fetched nothing writes nothing. saved_history remembers the last text written
    // so the final write can be skipped.
    if (!txs.empty()) {
      saved_history = partial;
      co_await save_batch(address, std::move(txs), std::move(partial));
    }
  }
  VLOG_INFO(log(), "Sync finished for address {}: {}/{}", address, synced, total);

  std::string history;
  bool complete = true;
  // The final history joins the filled slots in remote order; any empty slot marks the sync
  // incomplete.
  for (std::size_t i = 0; i < remote.size(); ++i) {
    if (!entries[i]) {
      complete = false;
      continue;
    }
    const std::string expected = fmt::format("{}:{}:", remote[i].first, remote[i].second);
    if (*entries[i] != expected) VLOG_WARNING(log(), "history mismatch: {} vs {}", *entries[i], expected);
    history += *entries[i];
  }
  // Usually the last batch stored it already, in the same transaction as its rows.
  if (history != saved_history) co_await db_->set_address_history(address, history);

  // The subscribe path passes the manager; a status notification needs a database lookup, and an
  // unknown address skips the gap check.
  if (!manager) manager = co_await get_address_manager_for_address(address);
  // Runs after the history is stored, so newly used addresses count toward the gap.
  if (manager) co_await keep_address_gap(*manager);

  const auto new_status = status_of(history);
  if (new_status != remote_status) {
    const History stored = parse_history(history);
    // A complete history equal to the remote one is reported as in sync even when the statuses
    // still differ, so it is not retried.
    if (complete && stored == remote) {
      VLOG_WARNING(log(), "{} has a synced history but a mismatched status", address);
      co_return true;
    }
    VLOG_WARNING(log(), "address {} is out of sync: local status {} ({} entries), remote status {} ({} entries):{}", address,
                new_status.value_or("none"), stored.size(), remote_status.value_or("none"), remote.size(),
                differing_pairs(stored, remote));
    // Otherwise the address waits for the next header or status to retry.
    out_of_sync_.insert(address);
    retry_status_[address] = remote_status;
    co_return false;
  }
  co_return true;
}

// A check that has not yet read the chain's records reads them after the writes of every
// update that joins it, so it answers for all of them: a sync of many addresses of one chain
// makes a few checks instead of one each.
utils::Awaitable<void> Ledger::keep_address_gap(AddressManager& manager) {
  // The first caller for a manager makes the check and spawns it. Callers arriving before the
  // check leaves gap_checks_ wait on the same one, and each rethrows its error.
  auto check = gap_checks_[&manager];
  if (!check) {
    check = std::make_shared<GapCheck>();
    gap_checks_[&manager] = check;
    update_tasks_.add(run_gap_check(&manager, check));
  }
  co_await check->done.wait();
  if (check->error) std::rethrow_exception(check->error);
}

// The generator lock is taken and released at once, only as a queue position. The check then
// leaves the map before ensure_address_gap reads, so updates that write afterwards start a fresh
// check.
utils::Awaitable<void> Ledger::run_gap_check(AddressManager* manager, std::shared_ptr<GapCheck> check) {
  try {
    {
      // Queued until the check before it has finished reading and deriving.
      auto guard = co_await manager->address_generator_lock().lock();
    }
    const auto found = gap_checks_.find(manager);
    // The check is erased only if the map still points at it, never at a newer one.
    if (found != gap_checks_.end() && found->second == check) gap_checks_.erase(found);
    co_await manager->ensure_address_gap();
  } catch (...) {
    check->error = std::current_exception();
    const auto found = gap_checks_.find(manager);
    if (found != gap_checks_.end() && found->second == check) gap_checks_.erase(found);
  }
  check->done.set();
}

utils::Awaitable<void> Ledger::save_batch(std::string address, std::vector<std::shared_ptr<Transaction>> txs,
                                          std::string history) {
  Bytes key_hash;
  try {
    // The address is converted to its hash160 for the database rows.
    const auto hash = crypto::address_to_hash160(address);
    key_hash.assign(hash.begin(), hash.end());
  } catch (const std::exception&) {
    // A string that is not an address saves nothing and raises no error, so the caller's sync goes
    // on.
    VLOG_WARNING(log(), "cannot save transactions for {}: not an address", address);
    co_return;
  }
  std::vector<const Transaction*> plain;
  for (const auto& tx : txs) plain.push_back(tx.get());
  // Rows and history text are written in one database call. Events fire only afterwards, one per
  // transaction, for wait() and the balance listener.
  co_await db_->save_transaction_io_batch(plain, address, key_hash, std::move(history));
  for (const auto& tx : txs) {
    VLOG_INFO(log(), "({}) on_transaction: address={}, height={}, is_verified={}, tx.id={}", kind_.id, address, tx->height,
                tx->is_verified, tx->id());
    on_transaction_.add(TransactionEvent{address, tx});
  }
}

// LRU lookup: a hit moves the entry to the front. A miss with create evicts from the back until
// there is room, then inserts an empty slot at the front. Example with size 2 holding [b,a]:
// asking for c evicts a, leaving [c,b]. Without create, a miss returns nullptr and inserts
// nothing.
std::shared_ptr<Ledger::CacheItem> Ledger::cache_item(const std::string& txid, bool create) {
  const auto found = cache_.find(txid);
  if (found != cache_.end()) {
    cache_order_.splice(cache_order_.begin(), cache_order_, found->second.second);
    return found->second.first;
  }
  if (!create) return nullptr;
  while (cache_.size() >= tx_cache_size_ && !cache_order_.empty()) {
    cache_.erase(cache_order_.back());
    cache_order_.pop_back();
  }
  cache_order_.push_front(txid);
  auto item = std::make_shared<CacheItem>();
  cache_.emplace(txid, std::make_pair(item, cache_order_.begin()));
  return item;
}

utils::Awaitable<std::map<std::string, std::shared_ptr<Transaction>>> Ledger::request_transactions(History pairs,
                                                                                                  bool cached) {
  std::map<std::string, std::shared_ptr<Transaction>> result;
  // Requests go in height order.
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  History missing;
  for (auto& pair : pairs) {
    if (cached) {
      // Only a verified cached transaction is reused; an unverified one is fetched and checked
      // again. A miss leaves an empty slot that the fetch fills.
      auto item = cache_item(pair.first, true);
      if (item->tx && item->tx->is_verified) {
        result[pair.first] = item->tx;
        continue;
      }
    }
    missing.push_back(pair);
  }
  for (std::size_t start = 0; start < missing.size(); start += kTransactionBatch) {
    const std::size_t end = std::min(missing.size(), start + kTransactionBatch);
    std::vector<std::string> ids;
    std::map<std::string, int> heights;
    for (std::size_t i = start; i < end; ++i) {
      ids.push_back(missing[i].first);
      heights[missing[i].first] = missing[i].second;
    }
    rpc::Network* network = network_.get();
    std::function<utils::Awaitable<json>()> call = [network, ids] { return network->get_transaction_batch(ids); };
    const json answer = co_await retriable(std::move(call));
    // Each answer entry must be [hex, merkle]. A missing entry, or a transaction whose id differs
    // from the one asked for, fails the whole request.
    if (!answer.is_object()) throw error::ValueError("transaction batch answer is not a map");
    for (const auto& [txid, height] : heights) {
      const auto found = answer.find(txid);
      if (found == answer.end() || !found->is_array() || found->size() < 2 || !(*found)[0].is_string())
        throw error::ValueError("transaction batch answer lacks " + txid);
      auto tx = std::make_shared<Transaction>(utils::hex_decode((*found)[0].get<std::string>()));
      if (tx->id() != txid) throw error::ValueError("the server sent another transaction for " + txid);
      // The merkle part of the answer is passed on, so no separate proof request is needed.
      co_await maybe_verify_transaction(*tx, height, (*found)[1]);
      if (cached) cache_item(txid, true)->tx = tx;
      result[txid] = tx;
    }
  }
  co_return result;
}

std::string Ledger::get_root_of_merkle_tree(const std::vector<std::string>& branches, std::uint64_t position,
                                            const Hash32& tx_hash) {
  // Folds the branches upward from the transaction hash, whose bytes are used as given. Each
  // branch is reversed from display hex to internal order. Bit i of position puts branch i on the
  // left. Example: position 5 (binary 101) puts the branch on the left at levels 0 and 2 and on
  // the right at level 1.
  std::vector<std::uint8_t> working(tx_hash.begin(), tx_hash.end());
  for (std::size_t i = 0; i < branches.size(); ++i) {
    std::vector<std::uint8_t> branch = utils::hex_decode(branches[i]);
    if (branch.size() != 32) throw error::ValueError("merkle branch is not 32 bytes");
    std::reverse(branch.begin(), branch.end());
    std::vector<std::uint8_t> joined;
    // The i < 64 test keeps the shift within a 64-bit value; deeper levels go on the right.
    const bool left = i < 64 && ((position >> i) & 1) != 0;
    if (left) {
      joined = branch;
      joined.insert(joined.end(), working.begin(), working.end());
    } else {
      joined = working;
      joined.insert(joined.end(), branch.begin(), branch.end());
    }
    const auto once = utils::sha256(std::span<const std::uint8_t>(joined));
    const auto twice = utils::sha256(std::span<const std::uint8_t>(once.data(), once.size()));
    working.assign(twice.begin(), twice.end());
  }
  // Reversed back to display hex so it compares with Header.merkle_root.
  std::reverse(working.begin(), working.end());
  return utils::hex_encode(working);
}

utils::Awaitable<void> Ledger::maybe_verify_transaction(Transaction& tx, int remote_height,
                                                        std::optional<json> merkle) {
  // Starts unverified at the server's height. Heights 0 and below are unconfirmed and get no proof
  // check.
  tx.height = remote_height;
  tx.is_verified = false;
  if (remote_height <= 0) co_return;
  if (remote_height >= headers_->len()) {
    // A block we have no header for yet: unconfirmed until its header lets the proof be checked.
    tx.height = 0;
    co_return;
  }
  // A proof that did not come with the batch answer is fetched separately.
  if (!merkle) {
    rpc::Network* network = network_.get();
    const std::string txid = tx.id();
    std::function<utils::Awaitable<json>()> call = [network, txid, remote_height] {
      return network->get_merkle(txid, remote_height);
    };
    merkle = co_await retriable(std::move(call));
  }
  const bool has_proof = merkle->is_object() && merkle->contains("merkle");
  const json branches_json = has_proof ? (*merkle)["merkle"] : json();
  const json pos = has_proof ? merkle->value("pos", json()) : json();
  bool verified = false;
  // Accepts at most 64 branches with an unsigned position, to match the 64 position bits
  // get_root_of_merkle_tree reads.
  if (has_proof && branches_json.is_array() && branches_json.size() <= 64 && pos.is_number_unsigned()) {
    std::vector<std::string> branches;
    bool well_formed = true;
    for (const json& branch : branches_json) {
      if (!branch.is_string()) {
        well_formed = false;
        break;
      }
      branches.push_back(branch.get<std::string>());
    }
    if (well_formed) {
      try {
        const std::string root = get_root_of_merkle_tree(branches, pos.get<std::uint64_t>(), tx.hash());
        const Header header = co_await headers_->get(remote_height);
        verified = root == header.merkle_root;
        // The position is stored on every path that computes a root and is reset to -1 below when
        // the root does not match.
        tx.position = static_cast<int>(pos.get<std::uint64_t>());
      } catch (const error::ValueError&) {
        verified = false;
      }
    }
  }
  tx.is_verified = verified;
  if (!verified) {
    VLOG_WARNING(log(), "merkle proof of {} at height {} does not match the stored header", tx.id(), remote_height);
    // Not proven in a block: held as unconfirmed until a proof matches.
    tx.height = 0;
    tx.position = -1;
  }
}

// ---- sending ----

utils::Awaitable<void> Ledger::broadcast(const Transaction& tx) {
  // Sent as hex of the raw bytes, retried by the client until the timeout below.
  const std::string raw = utils::hex_encode(tx.raw());
  rpc::Network* network = network_.get();
  std::function<utils::Awaitable<json>()> call = [network, raw] { return network->broadcast(raw); };
  // Bounded as a whole: a server that never answers, or a connection that keeps coming back
  // only to fail, must not hold the caller (and the coins it reserved) forever.
  utils::Clock& clock = this->clock();
  try {
    co_await utils::with_timeout(retriable(std::move(call)), clock, broadcast_timeout);
  } catch (const error::TimeoutError&) {
    // The timeout message carries the transaction id.
    throw error::TimeoutError("Timed out broadcasting transaction. " + tx.id());
  }
}

utils::Awaitable<void> Ledger::broadcast_or_release(const Transaction& tx, bool blocking) {
  // The exception is held and handled after the catch block, because co_await may not appear
  // inside a handler. The coins are released and the original error is rethrown.
  std::exception_ptr failure;
  try {
    co_await broadcast(tx);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await release_tx(tx);
    std::rethrow_exception(failure);
  }
  // A height of -1 makes any stored height count as arrived.
  if (blocking) co_await wait(tx, -1, std::nullopt);
}

utils::Awaitable<void> Ledger::wait(const Transaction& tx, int height, std::optional<double> timeout) {
  // With no timeout given, the wait lasts 600 seconds. Only addresses of the transaction's inputs
  // and outputs that have a row in the database are watched.
  const double limit = timeout.value_or(600.0);
  const std::string txid = tx.id();
  std::set<std::string> candidates;
  for (const Input& txi : tx.inputs())
    if (const auto txo = txi.txo_ref().txo())
      if (auto address = txo->get_address(network())) candidates.insert(*address);
  for (const Output& txo : tx.outputs())
    if (auto address = txo.get_address(network())) candidates.insert(*address);
  std::vector<std::string> addresses;
  for (const auto& address : candidates)
    if (co_await db_->get_address(address_is(address))) addresses.push_back(address);

  // Rounds of at most a second: woken early when this ledger has stored the transaction for
  // every known address at the height asked, else the stored histories decide.
  struct Arrivals {
    std::set<std::string> waiting;
    utils::Event all;
  };
  // Held by shared_ptr because the listener copies it; Leave cancels the listener on every exit, a
  // thrown error included.
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->waiting.insert(addresses.begin(), addresses.end());
  auto on_tx = [arrivals, txid, height](const TransactionEvent& event) {
    // An event counts for its address only for this txid at a height of at least the one asked.
    if (!event.tx || event.tx->id() != txid || event.tx->height < height) return;
    arrivals->waiting.erase(event.address);
    if (arrivals->waiting.empty()) arrivals->all.set();
  };
  utils::Subscription subscription = on_transaction_.stream().listen(std::move(on_tx));
  struct Leave {
    utils::Subscription& subscription;
    ~Leave() { subscription.cancel(); }
  } leave{subscription};

  utils::Clock& clock = this->clock();
  const double give_up = clock.monotonic() + limit;
  while (clock.monotonic() < give_up) {
    if (!addresses.empty() && !arrivals->all.is_set()) {
      // A round waits at most one second, or the time left if less, for every address to report.
      const double round = std::min(1.0, give_up - clock.monotonic());
      try {
        co_await utils::with_timeout(arrivals->all.wait(), clock, round);
      } catch (const error::TimeoutError&) {
      }
    }
    if (arrivals->all.is_set()) co_return;
    // The first stored history that holds the transaction decides the round.
    for (const auto& address : addresses) {
      const auto [status, history] = co_await get_local_status_and_history(address);
      std::optional<int> stored_at;
      for (const auto& [id, at] : history)
        if (id == txid) stored_at = at;
      if (!stored_at) {
        VLOG_DEBUG(log(), "local history does not contain {}, requested height {}", txid, height);
        continue;
      }
      // Stored at the asked height or above, or stored unconfirmed (0) while a positive height was
      // asked, ends the wait; any other first match ends only this round.
      if (*stored_at >= height || (height > 0 && *stored_at == 0)) co_return;
      break;
    }
    // Nothing of ours to watch: only the time limit ends the wait.
    if (addresses.empty()) co_await clock.sleep(std::min(1.0, std::max(0.0, give_up - clock.monotonic())));
  }
  throw error::TimeoutError("Timed out waiting for transaction. " + txid);
}

utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> Ledger::get_spendable_utxos(
    std::int64_t amount, std::vector<AccountBase*> funding_accounts) {
  std::vector<std::string> ids;
  // Only funding accounts that are this wallet's Account type contribute coins.
  for (AccountBase* base : funding_accounts)
    if (auto* account = dynamic_cast<Account*>(base)) ids.push_back(account->id());
  // The fee of the placeholder change output.
  const std::int64_t change_fee = 46 * fee_rates_.fee_per_byte;
  const std::int64_t min_amount = std::min<std::int64_t>(amount / 10, 1);
  // Choosing and reserving happen under one lock, so two concurrent callers cannot pick the same
  // coins.
  auto guard = co_await reservation_lock_.lock();
  if (coin_selection_strategy == "sqlite") {
    // With the sqlite strategy, the database chooses and reserves the coins itself, aiming at
    // amount plus the change fee.
    auto found = co_await db_->get_spendable_utxos(amount + change_fee, ids, std::max<std::int64_t>(min_amount, 1),
                                                   fee_rates_.fee_per_byte);
    co_return found;
  }
  TxoFilter filter;
  filter.accounts = ids;
  filter.is_spent = false;
  // Amounts, scripts and heights are all a choice needs: parsing every stored transaction
  // to copy its outputs cost more than the choosing.
  const auto utxos = co_await db_->get_txos(filter, unreserved_coins(), true);
  std::vector<OutputEffectiveAmountEstimator> estimators;
  for (const auto& txo : utxos) estimators.emplace_back(fee_rates_, txo);
  CoinSelector selector(amount, change_fee);
  auto chosen = selector.select(std::move(estimators), coin_selection_strategy);
  // Only a non-empty choice is reserved; an empty result means not enough funds and leaves the
  // coins untouched.
  if (!chosen.empty()) {
    std::vector<std::string> txoids;
    for (const auto& estimator : chosen) txoids.push_back(estimator.txo->id());
    co_await db_->reserve_outputs(std::move(txoids));
  }
  co_return chosen;
}

utils::Awaitable<void> Ledger::release_tx(const Transaction& tx) {
  std::vector<std::string> txoids;
  // Releases the outputs that each input spends, by txo id.
  for (const Input& input : tx.inputs()) txoids.push_back(input.txo_ref().id());
  co_await db_->release_outputs(std::move(txoids));
}

// ---- remote queries ----

utils::Awaitable<RemoteAnswer> Ledger::inflate_answer(std::vector<Account*> accounts, std::string base64,
                                                      InflateOptions options) {
  // Decodes the server's base64 answer, then fetches the transactions it names through the cache.
  const schema::Outputs answer = schema::Outputs::from_base64(base64);
  History pairs;
  for (const auto& tx : answer.txs) pairs.emplace_back(tx.tx_id, static_cast<int>(tx.height));
  auto fetched = co_await request_transactions(pairs, true);
  // Shared with result.transactions, so the inflated outputs and their transactions live as long
  // as the answer. Transactions not fetched are skipped.
  auto txs = std::make_shared<std::vector<Transaction>>();
  txs->reserve(answer.txs.size());
  for (const auto& tx : answer.txs) {
    const auto found = fetched.find(tx.tx_id);
    if (found != fetched.end()) txs->push_back(*found->second);
  }
  InflatedOutputs inflated = inflate(answer, *txs);
  RemoteAnswer result;
  result.transactions = txs;
  result.blocked = std::move(inflated.blocked);
  result.offset = answer.offset;
  result.total = answer.total;
  // Copies: annotations of this wallet must not leak into the shared inflated outputs.
  std::vector<std::string> claim_ids;
  // Each output is copied with its wallet annotations and purchase receipt cleared; its channel is
  // kept. Claim ids are collected for annotation.
  for (auto& item : inflated.answers) {
    if (item.output) {
      auto copy = std::make_shared<Output>(*item.output);
      const auto channel = copy->channel;
      copy->update_annotations(nullptr);
      copy->purchase_receipt = nullptr;
      copy->channel = channel;
      if (copy->is_claim()) claim_ids.push_back(copy->claim_id());
      item.output = copy;
    }
    result.answers.push_back(std::move(item));
  }
  // Annotation is skipped when there are no accounts, no claims or no requested options.
  if (accounts.empty() || claim_ids.empty() || !options.any()) co_return result;
  std::vector<std::string> ids;
  for (Account* account : accounts) ids.push_back(account->id());
  co_await annotate_claims(ids, std::move(claim_ids), options, result);
  co_return result;
}

utils::Awaitable<std::map<std::string, ResolveAnswer>> Ledger::resolve(std::vector<Account*> accounts,
                                                                       std::vector<std::string> urls,
                                                                       InflateOptions options) {
  std::map<std::string, ResolveAnswer> result;
  // URLs are resolved kResolveBatch at a time. Each batch must come back with exactly one answer
  // per URL, in order.
  for (std::size_t start = 0; start < urls.size(); start += kResolveBatch) {
    const std::size_t end = std::min(urls.size(), start + kResolveBatch);
    std::vector<std::string> batch(urls.begin() + static_cast<std::ptrdiff_t>(start),
                                   urls.begin() + static_cast<std::ptrdiff_t>(end));
    rpc::Network* network = network_.get();
    std::function<utils::Awaitable<json>()> call = [network, batch] { return network->resolve(batch); };
    const json answer = co_await retriable(std::move(call));
    if (!answer.is_string()) throw error::ValueError("resolve answer is not text");
    RemoteAnswer inflated = co_await inflate_answer(accounts, answer.get<std::string>(), options);
    if (inflated.answers.size() != batch.size())
      throw error::ValueError("resolve answered " + std::to_string(inflated.answers.size()) + " results for " +
                              std::to_string(batch.size()) + " URLs");
    for (std::size_t i = 0; i < batch.size(); ++i) {
      const std::string& url = batch[i];
      ResolveAnswer item = std::move(inflated.answers[i]);
      if (item.output) {
        // A stream-in-channel URL must come back with a channel whose signature checks out, or its
        // answer is replaced by INVALID.
        const auto parsed = schema::URL::try_parse(url);
        if (parsed && parsed->has_stream_in_channel() &&
            !(item.output->channel && item.output->is_signed_by(*item.output->channel, kind_.network))) {
          item = error_answer("INVALID", url + " has invalid channel signature");
        }
      } else if (!item.error) {
        item = error_answer("NOT_FOUND", url + " did not resolve to a claim");
      }
      // Results are keyed by URL, so a URL listed twice keeps its last answer.
      result[url] = std::move(item);
    }
  }
  co_return result;
}

utils::Awaitable<RemoteAnswer> Ledger::claim_search(std::vector<Account*> accounts, json constraints,
                                                    InflateOptions options) {
  rpc::Network* network = network_.get();
  // The constraints are passed through to the server unchanged.
  std::function<utils::Awaitable<json>()> call = [network, constraints] { return network->claim_search(constraints); };
  const json answer = co_await retriable(std::move(call));
  if (!answer.is_string()) throw error::ValueError("claim search answer is not text");
  co_return co_await inflate_answer(std::move(accounts), answer.get<std::string>(), options);
}

utils::Awaitable<std::shared_ptr<const Output>> Ledger::get_claim_by_claim_id(std::string claim_id,
                                                                            std::vector<Account*> accounts,
                                                                            InflateOptions options) {
  rpc::Network* network = network_.get();
  std::function<utils::Awaitable<json>()> call = [network, claim_id] { return network->get_claim_by_id(claim_id); };
  const json answer = co_await retriable(std::move(call));
  if (!answer.is_string()) throw error::ValueError("claim answer is not text");
  const RemoteAnswer inflated = co_await inflate_answer(std::move(accounts), answer.get<std::string>(), options);
  // Returns the first answer that carries an output, or nullptr when none does.
  for (const auto& item : inflated.answers)
    if (item.output) co_return item.output;
  co_return nullptr;
}

// ---- balances ----

void Ledger::drop_balances_of_address(const std::string& address) {
  // address_accounts_ is filled by subscribe_addresses. An address it does not know clears every
  // cached balance.
  const auto found = address_accounts_.find(address);
  if (found == address_accounts_.end()) {
    balance_cache_.clear();  // owner unknown: drop everything rather than serve a stale figure
    return;
  }
  // Drops every cached entry, at any confirmation count, of the accounts that own the address.
  std::erase_if(balance_cache_, [&](const auto& entry) { return found->second.contains(entry.first.first); });
}

utils::Awaitable<DetailedBalance> Ledger::get_detailed_balance(std::vector<Account*> accounts, int confirmations) {
  DetailedBalance sum;
  for (Account* account : accounts) {
    // Balances are cached per (account, confirmations). When the cache reaches kBalanceCacheSize,
    // it is cleared whole rather than trimmed.
    const auto key = std::make_pair(account->id(), confirmations);
    auto found = balance_cache_.find(key);
    DetailedBalance balance;
    if (found != balance_cache_.end()) {
      balance = found->second;
    } else {
      balance = co_await account->get_detailed_balance(confirmations);
      if (balance_cache_.size() >= kBalanceCacheSize) balance_cache_.clear();
      balance_cache_[key] = balance;
    }
    // The sum adds each field separately across the accounts.
    sum.total += balance.total;
    sum.available += balance.available;
    sum.reserved += balance.reserved;
    sum.claims += balance.claims;
    sum.supports += balance.supports;
    sum.tips += balance.tips;
  }
  co_return sum;
}

}  // namespace vorn::wallet::ledger
