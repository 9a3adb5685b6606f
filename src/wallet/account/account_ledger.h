#pragma once
// What accounts and wallets ask of the layers above them. The ledger and the wallet manager
// implement these; tests give fakes over a real wallet database.

#include <string>
#include <string_view>
#include <vector>

#include "utils/async_fwd.h"
#include "wallet/ledger.h"

namespace vorn::wallet {

class Account;
class AddressManager;
class Database;

// One network's ledger as an account sees it: besides what building transactions needs
// (coins, fee rates, keys), its wallet database, its header height, the subscription of
// new addresses, and broadcasting.
class AccountLedger : public Ledger {
 public:
  // The network's ledger id ("vrc_mainnet").
  std::string_view id() const { return network().ledger_id; }
  // The open wallet database of this network.
  virtual Database& db() = 0;
  // The local header height (never below the stored headers).
  virtual int local_height() const = 0;
  // New addresses of one chain were stored: subscribe them on the wallet server and tell
  // listeners. Called while the chain's generation lock is held.
  virtual utils::Awaitable<void> announce_addresses(AddressManager& manager, std::vector<std::string> addresses) = 0;
  // A new account of a loaded wallet: the ledger syncs its addresses from now on.
  virtual void add_account(Account& account) = 0;
  // Sends the transaction to the network; throws when it is refused.
  virtual utils::Awaitable<void> broadcast(const Transaction& tx) = 0;
};

// What a wallet asks of the wallet manager: the ledger of a network, made if needed.
// error::ValueError for an unknown ledger id.
class LedgerProvider {
 public:
  virtual ~LedgerProvider() = default;
  virtual AccountLedger& get_or_create_ledger(std::string_view ledger_id) = 0;
};

}  // namespace vorn::wallet
