/*
 * Builds the file manager's subsystem. On start the database and blob manager components are
 * required, while the DHT node, the wallet and the exchange-rate component are optional. From them
 * it wires a stream manager, a fee converter and a wallet-backed get flow into a file manager.
 * Stop waits for the file manager to stop, then releases the objects in the reverse order of their
 * creation.
 */
#include "daemon/components/file_manager_component.h"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "daemon/components/node_components.h"
#include "daemon/components/seam_components.h"
#include "daemon/components/wallet_components.h"
#include "dht/node.h"
#include "error/errors.h"
#include "stream/file_manager.h"
#include "stream/manager_get_flow_wallet.h"
#include "stream/stream_manager.h"
#include "utils/log.h"
#include "wallet/manager/wallet_manager.h"

namespace vorn::daemon {

namespace asio = boost::asio;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.daemon.components");
  return instance;
}

// Fees in dewies through the exchange-rate component (only VRC without one).
class ExchangeFeeConverter final : public wallet::FeeConverter {
 public:
  explicit ExchangeFeeConverter(CurrencyConverter* rates) : rates_(rates) {}
  // With no exchange-rate component, only VRC converts: the amount is scaled to 8 decimal places,
  // truncated toward zero. For example, 1.234567891 VRC gives 123456789 dewies. Any other currency
  // throws.
  std::int64_t to_dewies(const std::string& currency, const schema::Decimal& amount) override {
    if (rates_) return rates_->to_dewies(currency, amount);
    if (currency != "VRC")
      throw error::CurrencyConversionError("Unable to convert " + amount.to_string() + " from " + currency + " to VRC");
    return amount.scaled(8, schema::Decimal::Rounding::toward_zero);
  }

 private:
  CurrencyConverter* rates_;
};

}  // namespace

FileManagerComponent::FileManagerComponent(ComponentManager& manager)
    : Component("file_manager", {"blob_manager", "database", "wallet"}, manager) {}

FileManagerComponent::~FileManagerComponent() = default;

asio::awaitable<void> FileManagerComponent::start() {
  VLOG_INFO(logger(), "Starting the file manager");
  auto* database = component_manager().get<DatabaseComponent>("database");
  auto* blobs = component_manager().get<BlobComponent>("blob_manager");
  // Refuses to start unless both required components exist and have built their objects, instead
  // of dereferencing a missing one.
  if (!database || !database->has_component() || !blobs || !blobs->has_component())
    throw error::RuntimeError("file_manager needs the database and blob_manager components");
  dht::Node* node = nullptr;
  // A missing or unbuilt DHT leaves `node` null, so the stream context has no node.
  if (auto* dht = component_manager().get<DHTComponent>("dht"); dht && dht->has_component()) node = dht->node();
  stream::ManagedStream::Context context{conf(), blobs->blob_manager(), database->storage(),
                                         database->workers().get_executor()};
  context.node = node;
  streams_ = std::make_unique<stream::StreamManager>(context);
  // A null exchange-rate component is accepted; the converter then handles VRC only.
  fees_ = std::make_unique<ExchangeFeeConverter>(component_manager().get<ExchangeRatePlaceholder>("exchange_rate_manager"));
  if (auto* wallet = component_manager().get<WalletComponent>("wallet"); wallet && wallet->has_component())
    wallet_ = std::make_unique<stream::ManagerGetFlowWallet>(wallet->wallet_manager(), *fees_);
  // Without a built wallet, `wallet_` stays null and the file manager receives a null get-flow
  // wallet.
  file_manager_ = std::make_unique<stream::FileManager>(*streams_, wallet_.get());
  co_await file_manager_->start();
  VLOG_INFO(logger(), "Done setting up file manager");
}

asio::awaitable<void> FileManagerComponent::stop() {
  // The file manager is stopped and released before the wallet, converter and stream manager it
  // was given, so its references stay valid while it exists.
  if (file_manager_) co_await file_manager_->stop();
  file_manager_.reset();
  wallet_.reset();
  fees_.reset();
  streams_.reset();
}

asio::awaitable<json> FileManagerComponent::get_status() {
  if (!file_manager_) co_return json(nullptr);
  // Counts the streams held by the stream registry that the file manager wraps.
  co_return json{{"managed_files", file_manager_->streams().streams().size()}};
}

}  // namespace vorn::daemon
