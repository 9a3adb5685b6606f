/*
 * Pays the connected wallet server its advertised daily fee from the wallet, once per payment
 * period. start() records the ledger and wallet and launches run() in the task group. run() calls
 * pay() again after a time-out or connection error, waiting first. pay() sleeps one period, reads
 * the server's features, checks the address, the wallet lock and the fee limit, then builds,
 * broadcasts and reports a payment. Problems in a single round are handed to on_payment_ as
 * errors, not thrown. stop() and the destructor clear running_ and cancel the task, which ends
 * both loops.
 */
#include "wallet/manager/server_payer.h"

#include <algorithm>
#include <exception>

#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "crypto/address.h"
#include "error/errors.h"
#include "utils/log.h"
#include "wallet/account/wallet.h"
#include "wallet/amount.h"
#include "wallet/ledger/managed_ledger.h"
#include "wallet/rpc/errors.h"
#include "wallet/tx_builder.h"

namespace vorn::wallet {

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vorn.wallet.manager"); }

std::string text_of(const nlohmann::json& features, const char* key) {
  const auto found = features.is_object() ? features.find(key) : features.end();
  // A missing key or a value that is not a string gives empty text, which pay() takes as the
  // server not asking for payment.
  if (found == features.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

}  // namespace

WalletServerPayer::WalletServerPayer(const boost::asio::any_io_executor& executor, double payment_period,
                                     std::string max_fee, CreditsSentReporter* analytics, utils::Clock* clock)
    : payment_period_(payment_period),
      max_fee_(std::move(max_fee)),
      analytics_(analytics),
      clock_(clock ? *clock : utils::system_clock()),
      on_payment_(executor),
      tasks_(executor) {}

WalletServerPayer::~WalletServerPayer() {
  running_ = false;
  tasks_.cancel();
}

void WalletServerPayer::start(ManagedLedger& ledger, Wallet& wallet) {
  // A max fee below one dewie turns payments off, and the task is never started.
  if (vrc_to_dewies(max_fee_) < 1) return;
  if (running_) return;
  ledger_ = &ledger;
  wallet_ = &wallet;
  running_ = true;
  task_ = tasks_.add(run());
}

void WalletServerPayer::stop() {
  if (!running_) return;
  running_ = false;
  if (task_) task_->cancel();
}

utils::Awaitable<void> WalletServerPayer::join() { co_await tasks_.join(); }

utils::Awaitable<void> WalletServerPayer::run() {
  std::string reason;
  try {
    while (running_) {
      bool retry = false;
      try {
        co_await pay();
      } catch (const error::TimeoutError&) {
        retry = true;
      } catch (const rpc::ConnectionError&) {
        retry = true;
      }
      // pay() returns normally only once running_ is cleared, so the loop then ends.
      if (!retry) continue;
      if (!running_) break;
      // A retry waits a twenty-fourth of the period but at least 10 seconds: a period of 86400
      // seconds gives 3600, a period of 60 gives 10.
      const double delay = std::max(payment_period_ / 24, 10.0);
      VLOG_WARNING(logger(), "Payement failed. Will retry after {:g} seconds.", delay);
      co_await clock_.sleep(delay);
    }
    if (!running_) reason = "Stopped";
  } catch (const boost::system::system_error& e) {
    // operation_aborted is logged as "Cancelled" and leaves running_ as it is; any other system
    // error stops the payer.
    if (!is_cancellation(e)) {
      VLOG_AT(logger(), spdlog::level::err, "Unexpected exception. Payment task exiting early.");
      running_ = false;
      reason = std::string("Exception: ") + e.what();
    } else {
      reason = "Cancelled";
    }
  } catch (const std::exception& e) {
    VLOG_AT(logger(), spdlog::level::err, "Unexpected exception. Payment task exiting early.");
    running_ = false;
    reason = std::string("Exception: ") + e.what();
  }
  VLOG_INFO(logger(), "Stopping wallet server payments. {}", reason);
}

utils::Awaitable<void> WalletServerPayer::pay() {
  while (running_) {
    co_await clock_.sleep(payment_period_);
    const nlohmann::json features = co_await ledger_->get_server_features();
    const std::string address = text_of(features, "payment_address");
    const std::string daily_fee = text_of(features, "daily_fee");
    // A server that advertises no address or no fee is skipped until the next period.
    if (address.empty() || daily_fee.empty()) continue;

    if (!crypto::is_pubkey_address(ledger_->network(), address)) {
      on_payment_.add_error(std::make_exception_ptr(error::ServerPaymentInvalidAddressError(address)));
      continue;
    }
    if (wallet_->is_locked()) {
      on_payment_.add_error(std::make_exception_ptr(error::ServerPaymentWalletLockedError()));
      continue;
    }
    const std::int64_t amount = vrc_to_dewies(daily_fee);
    const std::int64_t max_fee = vrc_to_dewies(max_fee_);
    // The comparison is made in dewies, so fee texts such as "0.10" and "0.1" are equal.
    if (amount > max_fee) {
      on_payment_.add_error(std::make_exception_ptr(error::ServerPaymentFeeAboveMaxAllowedError(daily_fee, max_fee_)));
      continue;
    }

    std::vector<AccountBase*> funding;
    for (Account* account : wallet_->get_accounts_or_all({})) funding.push_back(account);
    AccountBase* change = wallet_->default_account();
    std::optional<Transaction> tx;
    bool insufficient = false;
    try {
      // Only insufficient funds becomes a reported error; any other failure propagates to run().
      tx = co_await wallet::pay(amount, address, std::move(funding), change);
    } catch (const error::InsufficientFundsError&) {
      insufficient = true;
    }
    if (insufficient) {
      on_payment_.add_error(std::make_exception_ptr(error::InsufficientFundsError()));
      continue;
    }
    // Blocking broadcast: waits until the server reports the transaction before the payment is
    // announced on on_payment_.
    co_await ledger_->broadcast_or_release(*tx, true);
    if (analytics_) co_await analytics_->send_credits_sent();
    on_payment_.add(*tx);
  }
}

}  // namespace vorn::wallet
