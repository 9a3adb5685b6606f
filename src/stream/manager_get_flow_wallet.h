#pragma once
// The get flow's wallet over the wallet manager: the default wallet's accounts on the
// manager's ledger, fees converted by the given converter.

#include "stream/file_manager.h"

namespace vorn::wallet {
class Account;
class FeeConverter;
class WalletManager;
}  // namespace vorn::wallet

namespace vorn::stream {

class ManagerGetFlowWallet final : public GetFlowWallet {
 public:
  // Both outlive this object.
  ManagerGetFlowWallet(wallet::WalletManager& manager, wallet::FeeConverter& fees) : manager_(manager), fees_(fees) {}

  const crypto::Network& network() const override;
  Awaitable<std::map<std::string, wallet::ResolveAnswer>> resolve(std::string url) override;
  Awaitable<wallet::Transaction> create_purchase_transaction(const wallet::Output& claim) override;
  Awaitable<void> broadcast_or_release(const wallet::Transaction& tx) override;
  Awaitable<void> release(const wallet::Transaction& tx) override;

 private:
  std::vector<wallet::Account*> accounts() const;

  wallet::WalletManager& manager_;
  wallet::FeeConverter& fees_;
};

}  // namespace vorn::stream
