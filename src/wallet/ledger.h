#pragma once
// Where building transactions meets the rest of the wallet: the ledger (fee rates, coins and
// their reservation, private keys, headers) and accounts (change addresses). AccountBase is
// what a transaction builder asks of an account; the wallet's Account (wallet/account)
// implements it, tests give fakes. Wallet is the wallet/account one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "crypto/network.h"
#include "utils/async_fwd.h"
#include "wallet/transaction.h"

namespace vorn::wallet {

class AccountBase;
// A loaded wallet: only its identity matters here (accounts of one wallet fund together).
class Wallet;

class Ledger : public JulianDayEstimator {
 public:
  ~Ledger() override = default;

  virtual const crypto::Network& network() const = 0;
  virtual FeeRates fee_rates() const = 0;
  // Reserves spendable coins of the accounts worth at least amount after the fees of
  // spending them, each with its prepared input; empty when there are not enough.
  // Coins reserved for one caller are never handed to another until released.
  virtual utils::Awaitable<std::vector<OutputEffectiveAmountEstimator>> get_spendable_utxos(
      std::int64_t amount, std::vector<AccountBase*> funding_accounts) = 0;
  // Releases the reservations of the coins the transaction's inputs spend. The transaction
  // outlives the call.
  virtual utils::Awaitable<void> release_tx(const Transaction& tx) = 0;
  // The key of one of the wallet's addresses; nullopt when the address is not the wallet's.
  virtual utils::Awaitable<std::optional<crypto::PrivateKey>> get_private_key_for_address(const Wallet& wallet,
                                                                                          std::string address) = 0;
};

// The part of an account that building transactions uses.
class AccountBase {
 public:
  virtual ~AccountBase() = default;
  virtual Ledger* ledger() const = 0;
  virtual const Wallet* wallet() const = 0;
  // A change address no transaction has used yet, made if needed.
  virtual utils::Awaitable<std::string> get_or_create_usable_change_address() = 0;
};

struct LedgerAndWallet {
  Ledger* ledger;
  const Wallet* wallet;
};

// The ledger and wallet every account shares. error::ValueError with the message of the
// first disagreement, "No ledger found." / "No wallet found." when there is none.
LedgerAndWallet ensure_all_have_same_ledger_and_wallet(std::span<AccountBase* const> funding_accounts,
                                                       const AccountBase* change_account = nullptr);

}  // namespace vorn::wallet
