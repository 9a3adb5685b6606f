#pragma once
// What the wallet manager and the wallet-server payer ask of a ledger beyond what accounts
// ask (AccountLedger): its life cycle, its configuration, the header store's tip, fetching
// any transaction with its merkle proof, broadcasting, and the server's features. The ledger
// implements ManagedLedger; a LedgerFactory makes one per network for the manager.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "schema/decimal.h"
#include "utils/async_fwd.h"
#include "wallet/account/account_ledger.h"
#include "wallet/ledger/ledger_config.h"

namespace vorn::wallet {

class ManagedLedger : public AccountLedger {
 public:
  // Opens the database and header store, connects, synchronises (returns once ready).
  virtual utils::Awaitable<void> start() = 0;
  virtual utils::Awaitable<void> stop() = 0;
  // The configuration the next start() uses (reset() stops and starts the ledger around it).
  virtual void set_config(LedgerConfig config) = 0;
  virtual const LedgerConfig& config() const = 0;
  // One of the coin selection STRATEGIES.
  virtual void set_coin_selection_strategy(std::string strategy) = 0;

  // Display hash of the chain's first block.
  virtual std::string genesis_hash() const = 0;
  // Display hash of the newest stored header; nullopt while none is stored.
  virtual std::optional<std::string> tip_hash() const = 0;

  // The wallet server's answer for the transaction: [raw hex, merkle map with
  // "block_height"]. Errors the server answers with come as rpc::CodeMessageError.
  virtual utils::Awaitable<nlohmann::json> get_transaction_and_merkle(std::string txid) = 0;
  // Sets the height and, when the header is stored and the proof matches it, the position
  // and verification. tx outlives the call.
  virtual utils::Awaitable<void> maybe_verify_transaction(Transaction& tx, int height, nlohmann::json merkle) = 0;
  // Broadcasts; on failure releases the reservations of the inputs and rethrows. With
  // blocking, then waits until the wallet server reports the transaction.
  virtual utils::Awaitable<void> broadcast_or_release(const Transaction& tx, bool blocking) = 0;
  // "server.features" of the connected wallet server.
  virtual utils::Awaitable<nlohmann::json> get_server_features() = 0;
};

// Makes the ledger of a network (not started). error::ValueError for an unknown ledger id.
class LedgerFactory {
 public:
  virtual ~LedgerFactory() = default;
  virtual std::unique_ptr<ManagedLedger> create(std::string_view ledger_id, LedgerConfig config) = 0;
};

// What a purchase asks of exchange rates: an amount of a fee's currency ("VRC", "BTC",
// "USD") in dewies. error::CurrencyConversionError when no rate is known.
class FeeConverter {
 public:
  virtual ~FeeConverter() = default;
  virtual std::int64_t to_dewies(const std::string& currency, const schema::Decimal& amount) = 0;
};

}  // namespace vorn::wallet
