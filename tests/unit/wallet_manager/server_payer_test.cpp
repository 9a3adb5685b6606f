// The wallet-server payer on a manual clock: rounds that are skipped with an error event,
// a payment, the retry after a time-out, the end after an unexpected failure.
#include <gtest/gtest.h>

#include <chrono>

#include "conf/config.h"
#include "manager_test_support.h"
#include "support/temp_dir.h"
#include "wallet/amount.h"
#include "wallet/manager/server_payer.h"
#include "wallet/manager/wallet_manager.h"
#include "wallet/wallet_test_support.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using testing::FakeFactory;
using testing::FakeManagedLedger;

class CountingReporter : public CreditsSentReporter {
 public:
  int sent = 0;
  utils::Awaitable<void> send_credits_sent() override {
    ++sent;
    co_return;
  }
};

class ServerPayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = test::run(io, WalletManager::from_vornnet_config(config, factory));
    ledger = factory.made.at(0);
    test::run(io, manager->start());
    ledger->features = [this]() -> utils::Awaitable<json> {
      ++feature_calls;
      if (feature_fault) feature_fault();
      co_return features;
    };
  }
  void TearDown() override {
    if (payer) {
      payer->stop();
      test::run(io, payer->join());
    }
    test::run(io, manager->stop());
  }

  void make_payer(double period = WalletServerPayer::DEFAULT_PAYMENT_PERIOD, std::string max_fee = "1.0") {
    payer = std::make_unique<WalletServerPayer>(io.get_executor(), period, std::move(max_fee), &reporter, &clock);
    subscription = payer->on_payment().listen(
        [this](const Transaction& tx) { payments.push_back(tx); },
        [this](std::exception_ptr e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& error) {
            errors.push_back(error.what());
          }
        });
  }
  // Moves time on and runs the loop until the payer waits on the clock again (or has ended).
  void advance(double seconds) {
    pump();
    clock.advance(seconds);
    pump();
  }
  void pump() {
    io.restart();
    for (int i = 0; i < 200; ++i) {
      io.run_for(std::chrono::milliseconds(5));
      if (clock.sleepers() == 1 || !payer->running()) break;
    }
  }
  void fund(std::int64_t amount) {
    Account& account = *manager->default_account();
    const std::string address = test::run(io, account.receiving().get_or_create_usable_address());
    std::vector<Output> outputs;
    outputs.push_back(Output::pay_pubkey_hash(amount, testing::hash_of(address)));
    Transaction tx = wallet::testing::funding_tx(std::move(outputs), 5);
    tx.height = 5;
    tx.position = 1;
    tx.is_verified = true;
    test::run(io, ledger->db().save_transaction_io(tx, address, testing::hash_of(address), tx.id() + ":5:"));
  }
  std::string server_address() const { return crypto::hash160_to_address(crypto::kMainNet, Bytes(20, 0x33)); }

  asio::io_context io;
  test::TempDir dir{"vorn_payer"};
  conf::Config config{json{{"wallet_dir", dir.path().string()}, {"data_dir", dir.path().string()}, {"config", ""}}};
  FakeFactory factory;
  std::unique_ptr<WalletManager> manager;
  FakeManagedLedger* ledger = nullptr;
  utils::ManualClock clock;
  CountingReporter reporter;
  json features = json::object();
  std::function<void()> feature_fault;
  int feature_calls = 0;
  std::unique_ptr<WalletServerPayer> payer;
  utils::Subscription subscription;
  std::vector<Transaction> payments;
  std::vector<std::string> errors;
};

TEST_F(ServerPayerTest, ZeroMaximumFeeNeverStarts) {
  for (const char* max_fee : {"0.0", "0.00000000"}) {
    make_payer(WalletServerPayer::DEFAULT_PAYMENT_PERIOD, max_fee);
    payer->start(*ledger, *manager->default_wallet());
    EXPECT_FALSE(payer->running()) << max_fee;
    EXPECT_EQ(clock.sleepers(), 0u);
  }
  // The setting's default is "0.0".
  EXPECT_EQ(config.max_wallet_server_fee(), "0.0");
}

TEST_F(ServerPayerTest, RoundsAreSkippedWithAnErrorEventThenPaid) {
  make_payer();
  Wallet& wallet = *manager->default_wallet();
  payer->start(*ledger, wallet);
  ASSERT_TRUE(payer->running());

  // Nothing happens before a full period, nor for a server that asks for nothing.
  advance(86399);
  EXPECT_EQ(feature_calls, 0);
  advance(1);
  EXPECT_EQ(feature_calls, 1);
  EXPECT_TRUE(errors.empty());

  struct Round {
    const char* name;
    std::string address, fee;
    std::string error;
  };
  const std::vector<Round> rounds = {
      {"invalid address", "notanaddress", "0.5", "Invalid address from wallet server: 'notanaddress' - skipping payment round."},
      {"testnet address", crypto::hash160_to_address(crypto::kTestNet, Bytes(20, 1)), "0.5",
       "Invalid address from wallet server: '" + crypto::hash160_to_address(crypto::kTestNet, Bytes(20, 1)) +
           "' - skipping payment round."},
      {"fee above maximum", server_address(), "1.5", "Daily server fee of 1.5 exceeds maximum configured of 1.0 VRC."},
      {"insufficient funds", server_address(), "0.5", "Not enough funds to cover this transaction."},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.name);
    features = {{"payment_address", round.address}, {"daily_fee", round.fee}};
    errors.clear();
    advance(86400);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], round.error);
    EXPECT_TRUE(payer->running());
  }

  // A locked wallet cannot pay.
  fund(10 * COIN);
  EXPECT_TRUE(test::run(io, wallet.encrypt("pw")));
  wallet.lock();
  errors.clear();
  advance(86400);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Cannot spend funds with locked wallet, skipping payment round.");
  EXPECT_TRUE(test::run(io, wallet.unlock("pw")));

  errors.clear();
  advance(86400);
  EXPECT_TRUE(errors.empty());
  ASSERT_EQ(payments.size(), 1u);
  EXPECT_EQ(payments[0].outputs()[0].amount(), COIN / 2);
  EXPECT_EQ(payments[0].outputs()[0].get_address(crypto::kMainNet), server_address());
  ASSERT_EQ(ledger->broadcasts.size(), 1u);
  EXPECT_EQ(ledger->broadcasts[0], payments[0].id());
  EXPECT_EQ(reporter.sent, 1);

  payer->stop();
  EXPECT_FALSE(payer->running());
  test::run(io, payer->join());
  EXPECT_EQ(clock.sleepers(), 0u);
}

TEST_F(ServerPayerTest, TimeOutsRetryAfterAFractionOfThePeriod) {
  struct Case {
    double period;
    double delay;  // max(period / 24, 10)
  };
  for (const Case& c : {Case{86400, 3600}, Case{48, 10}}) {
    SCOPED_TRACE(c.period);
    testing::LogCapture log;
    feature_calls = 0;
    make_payer(c.period);
    payer->start(*ledger, *manager->default_wallet());
    feature_fault = [] { throw error::TimeoutError("timed out"); };
    advance(c.period);
    EXPECT_EQ(feature_calls, 1);
    EXPECT_TRUE(payer->running());
    EXPECT_TRUE(log.has("Payement failed. Will retry after " + fmt::format("{:g}", c.delay) + " seconds."))
        << log.text();
    // The retry waits the delay, then a full period again.
    feature_fault = nullptr;
    advance(c.delay - 1);
    advance(1);
    advance(c.period - 1);
    EXPECT_EQ(feature_calls, 1);
    advance(1);
    EXPECT_EQ(feature_calls, 2);
    // A lost connection is retried the same way.
    feature_fault = [] { throw rpc::ConnectionError("reset", std::make_error_code(std::errc::connection_reset)); };
    advance(c.period);
    EXPECT_EQ(feature_calls, 3);
    EXPECT_TRUE(payer->running());
    payer->stop();
    test::run(io, payer->join());
    EXPECT_TRUE(log.has("Stopping wallet server payments. Cancelled")) << log.text();
  }
}

TEST_F(ServerPayerTest, UnexpectedFailureEndsThePayments) {
  make_payer();
  payer->start(*ledger, *manager->default_wallet());
  feature_fault = [] { throw std::runtime_error("boom"); };
  testing::LogCapture log;
  advance(86400);
  EXPECT_FALSE(payer->running());
  test::run(io, payer->join());
  EXPECT_TRUE(log.has("Unexpected exception. Payment task exiting early.")) << log.text();
  EXPECT_TRUE(log.has("Stopping wallet server payments. Exception: boom")) << log.text();
  EXPECT_EQ(clock.sleepers(), 0u);
  feature_fault = nullptr;
  advance(86400 * 2);
  EXPECT_EQ(feature_calls, 1);
}

}  // namespace
}  // namespace vorn::wallet
