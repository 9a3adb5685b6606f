/*
 * Forwards each get-flow wallet call to the wallet manager or its ledger, acting for the accounts
 * of the default wallet. Purchases also hand over the fee converter.
 */
#include "stream/manager_get_flow_wallet.h"

#include "error/errors.h"
#include "wallet/account/wallet.h"
#include "wallet/ledger/ledger.h"
#include "wallet/manager/wallet_manager.h"

namespace vorn::stream {

const crypto::Network& ManagerGetFlowWallet::network() const { return manager_.ledger().network(); }

Awaitable<std::map<std::string, wallet::ResolveAnswer>> ManagerGetFlowWallet::resolve(std::string url) {
  // The ledger is reached through its base type, and only the concrete wallet::ledger::Ledger can
  // resolve, so any other ledger ends the call with RuntimeError before any lookup.
  auto* ledger = dynamic_cast<wallet::ledger::Ledger*>(&manager_.ledger());
  if (!ledger) throw error::RuntimeError("the wallet's ledger cannot resolve");
  wallet::ledger::InflateOptions options;
  options.include_purchase_receipt = true;
  options.include_is_my_output = true;
  std::vector<std::string> urls(1, std::move(url));
  co_return co_await ledger->resolve(accounts(), std::move(urls), options);
}

Awaitable<wallet::Transaction> ManagerGetFlowWallet::create_purchase_transaction(const wallet::Output& claim) {
  co_return co_await manager_.create_purchase_transaction(accounts(), claim, fees_);
}

Awaitable<void> ManagerGetFlowWallet::broadcast_or_release(const wallet::Transaction& tx) {
  co_await manager_.broadcast_or_release(tx, false);
}

Awaitable<void> ManagerGetFlowWallet::release(const wallet::Transaction& tx) { co_await manager_.ledger().release_tx(tx); }

std::vector<wallet::Account*> ManagerGetFlowWallet::accounts() const {
  std::vector<wallet::Account*> accounts;
  // With no default wallet the list stays empty, and the call goes ahead with no accounts.
  if (wallet::Wallet* wallet = manager_.default_wallet())
    for (const auto& account : wallet->accounts()) accounts.push_back(account.get());
  return accounts;
}

}  // namespace vorn::stream
