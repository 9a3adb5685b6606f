// The manager and the payer against the simulated wallet server: a transaction fetched
// from the server (and the server's own "not found" answer), and a daily fee paid with a
// transaction the server accepts only when it is properly signed.
#include <gtest/gtest.h>

#include <chrono>

#include "conf/config.h"
#include "manager_test_support.h"
#include "support/temp_dir.h"
#include "utils/hex.h"
#include "wallet/manager/server_payer.h"
#include "wallet/manager/wallet_manager.h"
#include "wallet/rpc/network.h"
#include "wallet_rpc/wallet_server_sim.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;
using rpc::testing::WalletServerSim;
using testing::FakeManagedLedger;

// The fake ledger with its server calls going to a real wallet-server client.
class SimLedger : public FakeManagedLedger {
 public:
  // The client runs on the test's io_context, so it makes progress only while the test drives that
  // loop, and it takes its server list from config.network, which SimFactory points at the
  // simulator.
  SimLedger(asio::io_context& io, std::string_view id, LedgerConfig config)
      : FakeManagedLedger(id, config), client(io.get_executor(), config.network) {}

  // The fake ledger starts before the client and stop() reverses the order, so the client is
  // already shut down when the fake ledger stops.
  utils::Awaitable<void> start() override {
    co_await FakeManagedLedger::start();
    client.start();
  }
  utils::Awaitable<void> stop() override {
    co_await client.stop();
    co_await FakeManagedLedger::stop();
  }
  // The request reaches retriable_call as a lambda, not as an awaitable already made, which leaves
  // retriable_call to issue it; txid is captured by copy so the lambda owns its argument.
  utils::Awaitable<json> get_transaction_and_merkle(std::string txid) override {
    auto call = [this, txid] { return client.get_transaction_and_merkle(txid); };
    co_return co_await client.retriable_call(std::move(call));
  }
  utils::Awaitable<json> get_server_features() override {
    auto call = [this] { return client.get_server_features(); };
    co_return co_await client.retriable_call(std::move(call));
  }
  // The id is recorded only after the client's broadcast returns, so a broadcast that throws
  // leaves broadcasts unchanged.
  utils::Awaitable<void> broadcast(const Transaction& tx) override {
    co_await client.broadcast(utils::hex_encode(tx.raw()));
    broadcasts.push_back(tx.id());
  }

  rpc::Network client;
};

class SimFactory : public LedgerFactory {
 public:
  SimFactory(asio::io_context& io, std::uint16_t port) : io_(io), port_(port) {}
  // Set by each create() to the ledger just made; the manager owns that ledger through the
  // returned pointer, so this is usable only while the manager lives.
  SimLedger* made = nullptr;
  std::unique_ptr<ManagedLedger> create(std::string_view ledger_id, LedgerConfig config) override {
    config.network = rpc::testing::loopback_options(port_);
    auto ledger = std::make_unique<SimLedger>(io_, ledger_id, std::move(config));
    made = ledger.get();
    return ledger;
  }

 private:
  asio::io_context& io_;
  std::uint16_t port_;
};

class WalletServerSimTest : public ::testing::Test {
 protected:
  // The manager's construction calls the factory, which sets made, and the connection wait after
  // start() can take up to 20 s; a failed ASSERT here skips the test body.
  void SetUp() override {
    manager = test::run(io, WalletManager::from_vornnet_config(config, factory));
    ledger = factory.made;
    test::run(io, manager->start());
    ASSERT_TRUE(run_until([&] { return ledger->client.is_connected(); }));
  }
  void TearDown() override { test::run(io, manager->stop()); }

  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_for(10ms);
    }
    return true;
  }

  asio::io_context io;
  WalletServerSim sim{{"--network", "mainnet", "--height", "3"}};
  test::TempDir dir{"vorn_manager_sim"};
  // Members are built in declaration order, so sim exists before factory reads sim.port(), and
  // config exists before SetUp builds the manager from it.
  conf::Config config{json{{"wallet_dir", dir.path().string()}, {"data_dir", dir.path().string()}, {"config", ""}}};
  SimFactory factory{io, sim.port()};
  std::unique_ptr<WalletManager> manager;
  SimLedger* ledger = nullptr;
};

TEST_F(WalletServerSimTest, FundedWalletPaysTheServersDailyFee) {
  Account& account = *manager->default_account();
  const std::string address = test::run(io, account.receiving().get_or_create_usable_address());
  const std::string txid = sim.call("sim.fund", json::array({address, 10 * COIN})).get<std::string>();

  // Not in the database: the server's copy, mined, verified against the headers.
  auto fetched = test::run(io, manager->get_transaction(txid));
  ASSERT_TRUE(std::holds_alternative<TransactionPtr>(fetched));
  const TransactionPtr funding = std::get<TransactionPtr>(fetched);
  EXPECT_EQ(funding->id(), txid);
  EXPECT_GT(funding->height, 0);
  ASSERT_EQ(ledger->verified.size(), 1u);
  // The server's own words for an unknown transaction.
  auto missing = test::run(io, manager->get_transaction(std::string(64, 'c')));
  EXPECT_EQ(std::get<json>(missing), (json{{"success", false}, {"code", 404}, {"message", "transaction not found"}}));

  // A history entry of the form txid:height:, using the height the server reported for the funding
  // transaction.
  const std::string history = txid + ":" + std::to_string(funding->height) + ":";
  test::run(io, ledger->db().save_transaction_io(*funding, address, testing::hash_of(address), history));

  const std::string server_address = crypto::hash160_to_address(crypto::kMainNet, Bytes(20, 0x51));
  sim.call("sim.set", json::array({"payment_address", server_address}));
  // A fee of 0.25 coin, which the check on the listed payment expects as 25000000 base units.
  sim.call("sim.set", json::array({"daily_fee", "0.25"}));
  utils::ManualClock clock;
  // With a manual clock the payer's wait never ends by itself: the test waits until one sleeper is
  // registered, then advances 3600 seconds to release it.
  WalletServerPayer payer(io.get_executor(), 3600, "1.0", nullptr, &clock);
  std::vector<Transaction> payments;
  std::vector<std::string> errors;
  auto subscription = payer.on_payment().listen([&](const Transaction& tx) { payments.push_back(tx); },
                                                [&](std::exception_ptr e) {
                                                  try {
                                                    std::rethrow_exception(e);
                                                  } catch (const std::exception& error) {
                                                    errors.push_back(error.what());
                                                  }
                                                });
  payer.start(*ledger, *manager->default_wallet());
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  clock.advance(3600);
  // Waiting also stops on an error or on the payer ending, so a failure shows at once rather than
  // after the 20 s limit.
  ASSERT_TRUE(run_until([&] { return !payments.empty() || !errors.empty() || !payer.running(); }));
  ASSERT_TRUE(errors.empty()) << errors[0];
  ASSERT_EQ(payments.size(), 1u);

  // The server took the signed payment: it lists it as paid to its address.
  const json paid = sim.call("sim.payments");
  ASSERT_EQ(paid.size(), 1u);
  EXPECT_EQ(paid[0]["txid"], payments[0].id());
  EXPECT_EQ(paid[0]["amount"], 25000000);
  // The payer is stopped and joined before TearDown stops the manager whose wallet it was started
  // with.
  payer.stop();
  test::run(io, payer.join());
}

}  // namespace
}  // namespace vorn::wallet
