#pragma once
// The wallet-server payer: a background loop that pays the connected wallet server the
// daily fee it advertises in its features, when the user allows a positive maximum
// (max_wallet_server_fee). Every expected problem (an invalid address, a locked wallet, a fee
// above the maximum, too little money) is an error event on on_payment and the loop goes on;
// a time-out or a lost connection retries after max(period / 24, 10) seconds; anything else
// ends the loop. Loop-only; time comes from the clock, so tests drive it.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/stream_controller.h"
#include "utils/task_group.h"
#include "wallet/transaction.h"

namespace vorn::wallet {

class ManagedLedger;
class Wallet;

// Where a payment is reported (the analytics manager's "Credits Sent").
class CreditsSentReporter {
 public:
  virtual ~CreditsSentReporter() = default;
  virtual utils::Awaitable<void> send_credits_sent() = 0;
};

class WalletServerPayer {
 public:
  static constexpr double DEFAULT_PAYMENT_PERIOD = 24 * 60 * 60;

  // max_fee: VRC text. clock: the system clock when null.
  WalletServerPayer(const boost::asio::any_io_executor& executor, double payment_period = DEFAULT_PAYMENT_PERIOD,
                    std::string max_fee = "1.0", CreditsSentReporter* analytics = nullptr,
                    utils::Clock* clock = nullptr);
  WalletServerPayer(const WalletServerPayer&) = delete;
  WalletServerPayer& operator=(const WalletServerPayer&) = delete;
  ~WalletServerPayer();

  // Does nothing when max_fee is below one dewie (error::ValueError for text that is no
  // amount). Otherwise pays from the wallet's accounts, change to its default account.
  void start(ManagedLedger& ledger, Wallet& wallet);
  // Cancels the loop; it ends where it waits.
  void stop();
  // Waits until the loop has ended (at once when none runs).
  utils::Awaitable<void> join();

  bool running() const { return running_; }
  // A transaction for each payment made; an error for each round skipped.
  const utils::Stream<Transaction>& on_payment() const { return on_payment_.stream(); }

 private:
  utils::Awaitable<void> run();
  utils::Awaitable<void> pay();

  double payment_period_;
  std::string max_fee_;
  CreditsSentReporter* analytics_;
  utils::Clock& clock_;
  ManagedLedger* ledger_ = nullptr;
  Wallet* wallet_ = nullptr;
  bool running_ = false;
  utils::StreamController<Transaction> on_payment_;
  utils::TaskGroup tasks_;
  std::optional<utils::Task<void>> task_;
};

}  // namespace vorn::wallet
