/*
 * Runs the wallet and the wallet-server payments as daemon components and reports their state as
 * JSON. WalletComponent builds a ledger factory on the coroutine's executor, builds the wallet
 * manager from the settings with it and awaits the manager's start; stop takes them down in the
 * reverse order. The payments component reads the wallet manager from a wallet component that must
 * already have one, and starts its payer only when that manager has a default wallet. The wallet's
 * status comes from the ledger's network client through network_status.
 */
#include "daemon/components/wallet_components.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "conf/config.h"
#include "conf/known_hubs.h"
#include "daemon/components/node_components.h"
#include "error/errors.h"
#include "utils/log.h"
#include "wallet/account/wallet.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"
#include "wallet/manager/server_payer.h"
#include "wallet/manager/wallet_manager.h"
#include "wallet/rpc/client_session.h"
#include "wallet/rpc/network.h"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.daemon.components");
  return instance;
}

// The network part of the wallet's status: the connected server, its features and latency,
// and how far the headers have come.
json network_status(wallet::ledger::Ledger& ledger, const std::string& best_blockhash) {
  auto& network = ledger.client();
  json status = json::object();
  // The session is null while not connected: every field that needs it becomes JSON null, servers
  // stays an empty array and available_servers is 0.
  const auto session = network.is_connected() ? network.client() : nullptr;
  status["connected"] = session ? json(session->server_text()) : json(nullptr);
  status["connected_features"] = session ? network.server_features() : json(nullptr);
  json servers = json::array();
  if (session) {
    json entry = {{"host", session->server().first}, {"port", session->server().second}};
    entry["latency"] = session->connection_latency() ? json(*session->connection_latency()) : json(nullptr);
    entry["availability"] = session->available();
    servers.push_back(std::move(entry));
  }
  status["servers"] = std::move(servers);
  status["known_servers"] = network.known_hubs().size();
  status["available_servers"] = session ? 1 : 0;
  // The synchronisation fields are added only once the remote height is known.
  if (const auto remote = network.remote_height()) {
    const std::int64_t local = ledger.local_height_including_downloaded_height();
    const std::int64_t on_disk = ledger.headers().len();
    int progress = 100;
    // Progress is how far the downloaded height has come between the headers on disk and the
    // remote height. For example, on_disk 1000, local 1500 and remote 2000 give a share of 0.5, so
    // progress is 50. The ceil makes any started share show at least 1, and the clamp turns a
    // local height below on_disk into 0. When remote is not above on_disk, progress stays 100 and
    // there is no division by zero.
    if (*remote - on_disk > 0) {
      const double share = static_cast<double>(local - on_disk) / static_cast<double>(*remote - on_disk);
      progress = static_cast<int>(std::clamp(std::ceil(share * 100.0), 0.0, 100.0));
    }
    status["headers_synchronization_progress"] = progress;
    // Negative heights show as 0, and a local height past the remote one gives 0 blocks behind.
    status["blocks"] = std::max<std::int64_t>(local, 0);
    status["blocks_behind"] = std::max<std::int64_t>(*remote - local, 0);
    status["best_blockhash"] = best_blockhash;
  }
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Wallet

WalletComponent::WalletComponent(ComponentManager& manager) : Component("wallet", {"database"}, manager) {}

WalletComponent::~WalletComponent() = default;

asio::awaitable<void> WalletComponent::start() {
  VLOG_INFO(logger(), "Starting wallet");
  auto* database = component_manager().get<DatabaseComponent>("database");
  // The database's worker pool is handed on for file work only when the database component exists
  // and has its component; otherwise the manager gets null.
  asio::thread_pool* files = database && database->has_component() ? &database->workers() : nullptr;
  factory_ = std::make_unique<wallet::ledger::NetworkLedgerFactory>(co_await asio::this_coro::executor);
  manager_ = co_await wallet::WalletManager::from_vornnet_config(conf(), *factory_, files);
  co_await manager_->start();
}

// manager_ is reset before factory_, the same order in which member destruction would take them.
asio::awaitable<void> WalletComponent::stop() {
  if (manager_) {
    co_await manager_->stop();
    manager_.reset();
  }
  factory_.reset();
}

asio::awaitable<json> WalletComponent::get_status() {
  // Null when no manager was built, or when the manager's ledger is not the network Ledger type.
  if (!manager_) co_return json(nullptr);
  auto* ledger = dynamic_cast<wallet::ledger::Ledger*>(&manager_->ledger());
  if (!ledger) co_return json(nullptr);
  co_return network_status(*ledger, manager_->get_best_blockhash());
}

asio::awaitable<std::string> WalletComponent::get_unused_address() {
  // Empty text when there is no wallet manager.
  if (!manager_) co_return std::string();
  co_return co_await manager_->get_unused_address();
}

// ---------------------------------------------------------------------------------------------
// Wallet-server payments

WalletServerPaymentsComponent::WalletServerPaymentsComponent(ComponentManager& manager)
    : Component("wallet_server_payments", {"wallet"}, manager), max_fee_(conf().max_wallet_server_fee()) {}

WalletServerPaymentsComponent::~WalletServerPaymentsComponent() = default;

asio::awaitable<void> WalletServerPaymentsComponent::start() {
  auto* wallet = component_manager().get<WalletComponent>("wallet");
  // wallet_manager() dereferences the manager without a check, so a wallet component without one
  // is refused here.
  if (!wallet || !wallet->has_component())
    throw error::RuntimeError("wallet_server_payments needs the wallet component");
  auto& manager = wallet->wallet_manager();
  // Payments are reported to analytics once analytics can take them.
  payer_ = std::make_unique<wallet::WalletServerPayer>(co_await asio::this_coro::executor,
                                                       wallet::WalletServerPayer::DEFAULT_PAYMENT_PERIOD, max_fee_);
  // Without a default wallet the payer is built but not started here.
  if (auto* default_wallet = manager.default_wallet()) payer_->start(manager.ledger(), *default_wallet);
}

asio::awaitable<void> WalletServerPaymentsComponent::stop() {
  // A stop before any start finds payer_ null and does nothing. After a stop the payer is kept, so
  // payer() stays non-null.
  if (payer_) {
    payer_->stop();
    co_await payer_->join();
  }
}

asio::awaitable<json> WalletServerPaymentsComponent::get_status() {
  // running is false while there is no payer.
  co_return json{{"max_fee", max_fee_}, {"running", payer_ && payer_->running()}};
}

}  // namespace vorn::daemon
