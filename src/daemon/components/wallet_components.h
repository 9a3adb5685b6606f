#pragma once
// The wallet's components: the wallet manager with its ledger (synced against the wallet
// servers before the component counts as started), and the optional daily payment to the
// wallet server.

#include <memory>
#include <string>

#include "daemon/component.h"
#include "daemon/components/seam_components.h"

namespace vorn::wallet {
class LedgerFactory;
class WalletManager;
class WalletServerPayer;
}  // namespace vorn::wallet

namespace vorn::daemon {

class WalletComponent final : public Component, public ReceivingAddressSource {
 public:
  explicit WalletComponent(ComponentManager& manager);
  ~WalletComponent() override;
  // Builds the wallet manager from the settings and starts it: returns once its ledger has
  // connected and finished its first synchronisation.
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  // Null while there is no wallet manager.
  boost::asio::awaitable<json> get_status() override;
  bool has_component() const override { return manager_ != nullptr; }

  wallet::WalletManager& wallet_manager() const { return *manager_; }
  boost::asio::awaitable<std::string> get_unused_address() override;

 private:
  std::unique_ptr<wallet::LedgerFactory> factory_;
  std::unique_ptr<wallet::WalletManager> manager_;
};

class WalletServerPaymentsComponent final : public Component {
 public:
  explicit WalletServerPaymentsComponent(ComponentManager& manager);
  ~WalletServerPaymentsComponent() override;
  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;

  // Null before the first start.
  wallet::WalletServerPayer* payer() const { return payer_.get(); }

 private:
  std::string max_fee_;
  std::unique_ptr<wallet::WalletServerPayer> payer_;
};

}  // namespace vorn::daemon
