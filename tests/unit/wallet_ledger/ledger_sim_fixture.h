/*
 * Runs a real ledger against a simulated wallet server for the ledger tests. SetUp only starts the
 * simulator and builds a header network from the simulator's own genesis block; tests then call
 * start_ledger and either add_accounts or make their own accounts. All asynchronous work runs on
 * the one io_context in the test thread: run spawns a coroutine and pumps the context until it
 * finishes, and settle pumps it for a fixed time and then waits for the ledger's pending tasks.
 * TearDown stops the ledger only if one was started.
 */
#pragma once
// A real ledger on vrc_regtest against the simulated wallet server (tests/sim/wallet_server.py)
// through the real client, header store and wallet database, on loopback; three accounts
// (deterministic, single-key, watch-only) in one wallet. Shared by the ledger's tests.
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "crypto/mnemonic.h"
#include "schema/claim.h"
#include "support/temp_dir.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"
#include "wallet/rpc/network.h"
#include "wallet_rpc/wallet_server_sim.h"

namespace vorn::wallet::ledger::testing {

namespace asio = boost::asio;
using json = nlohmann::json;
using rpc::testing::WalletServerSim;
using namespace std::chrono_literals;

// The same value goes to the simulator's arguments and to the header network's max target, so both
// sides use one difficulty limit.
inline constexpr int kMaxTargetBits = 248;
inline const std::string PHRASE =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
inline const std::string OTHER_PHRASE = "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong";

class LedgerSimFixture : public ::testing::Test {
 protected:
  LedgerSimFixture() : dir("ledger_sim") {}

  void SetUp() override {
    // The simulator starts with a chain five blocks high.
    sim = std::make_unique<WalletServerSim>(
        std::vector<std::string>{"--height", "5", "--max-target-bits", std::to_string(kMaxTargetBits)});
    header_network = HeaderNetwork::testnet();
    header_network.name = "sim";
    header_network.max_target = ArithUint256::low_bits(kMaxTargetBits);
    // The header chain must start at the simulator's block 0, and testnet checkpoints are cleared
    // because the simulator's chain is its own.
    header_network.genesis_hash = sim->call("sim.block", json::array({0}))["hash"].get<std::string>();
    header_network.checkpoints.clear();
  }

  void TearDown() override {
    // Tests that never call start_ledger, or that already stopped it, leave ledger empty and skip
    // this.
    if (ledger) stop_ledger();
  }

  // A ledger over the test folder (the same one on every call, as after a restart).
  void start_ledger() {
    // The headers file is opened inside this folder, so it has to exist before the Headers object
    // is built.
    std::filesystem::create_directories(dir.path() / "vrc_regtest");
    const rpc::NetworkOptions o = rpc::testing::loopback_options(sim->port(), 2);
    LedgerConfig config;
    config.data_path = dir.path();
    LedgerParts parts;
    parts.headers = std::make_unique<Headers>((dir.path() / "vrc_regtest" / "headers").string(), header_network);
    parts.network = std::make_unique<rpc::Network>(io.get_executor(), o);
    ledger = std::make_unique<Ledger>(io.get_executor(), "vrc_regtest", std::move(config), std::move(parts));
    run(ledger->start());
  }

  void stop_ledger() {
    run(ledger->stop());
    // Accounts are made with a reference to the ledger, so the wallet that owns them is dropped
    // first, and only after the ledger has stopped.
    wallet.reset();
    ledger.reset();
  }

  // The three kinds of account: deterministic, single-key, watch-only; each subscribed.
  void add_accounts() {
    wallet = std::make_unique<Wallet>();
    json seed_entry = {{"seed", PHRASE}};
    json single_entry = {{"seed", OTHER_PHRASE}, {"address_generator", {{"name", "single-address"}}}};
    const auto watched = crypto::PrivateKey::from_seed(
        crypto::kRegTest, crypto::Mnemonic::mnemonic_to_seed("legal winner thank year wave sausage worth useful legal "
                                                             "winner thank yellow",
                                                             "quepid")
                              .span());
    json watch_entry = {{"public_key", watched.public_key().extended_key_string()}};
    // Any pointers from an earlier call point into the wallet that was just replaced, so they are
    // dropped.
    accounts.clear();
    for (const json& entry : {seed_entry, single_entry, watch_entry})
      accounts.push_back(&Account::from_dict(*ledger, *wallet, entry));
    for (Account* account : accounts) run(ledger->subscribe_account(*account));
    settle();
  }

  // Lets notifications arrive, then waits for every update they started.
  void settle() {
    // The predicate is never true, so this just runs the context for one second.
    run_until([] { return false; }, 1s);
    run(ledger->tasks_are_done());
  }

  std::vector<std::string> addresses_of(Account& account) { return run(account.get_addresses()); }

  // The simulator's total for every address of the account.
  std::int64_t sim_balance(Account& account, bool confirmed_only = false) {
    std::int64_t total = 0;
    for (const auto& address : addresses_of(account)) {
      const json b = sim->call("sim.balance", json::array({address}));
      total += b[confirmed_only ? "confirmed" : "total"].get<std::int64_t>();
    }
    return total;
  }

  std::int64_t ledger_balance(Account& account, int confirmations = 0) {
    BalanceOptions options;
    options.include_claims = true;
    options.confirmations = confirmations;
    return run(account.get_balance(options));
  }

  std::int64_t requests(const std::string& method) {
    const json stats = sim->call("sim.stats");
    // A method the simulator never received has no entry and counts as zero.
    return stats["requests"].value(method, std::int64_t{0});
  }

  std::string fund(const std::string& address, std::int64_t dewies, int confirmations = 1) {
    return sim->call("sim.fund", json::array({address, dewies, confirmations})).get<std::string>();
  }

  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::milliseconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // Each pass runs at most one handler or waits up to 5 ms, so the deadline is checked at least
    // that often.
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // run_one_for leaves the context stopped once it runs out of work; restart lets later passes
      // run handlers again.
      io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }

  template <typename T>
  T run(utils::Awaitable<T> task) {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
    // The completion handler records the exception or the value and sets done, which the loop
    // below polls.
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) value.emplace(std::move(v));
      done = true;
    });
    // A task still unfinished after 60 seconds ends with a runtime_error; a task that threw has
    // its exception rethrown in the caller.
    if (!run_until([&] { return done; }, 60s)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  void run(utils::Awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    if (!run_until([&] { return done; }, 60s)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
  }

  asio::io_context io;
  test::TempDir dir;
  std::unique_ptr<WalletServerSim> sim;
  HeaderNetwork header_network;
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<Wallet> wallet;
  std::vector<Account*> accounts;
};

// The claim sets only a stream with a title, enough for it to count as a stream claim.
inline schema::Claim stream_claim(const std::string& title) {
  schema::Claim claim;
  claim.stream().set_title(title);
  return claim;
}

}  // namespace vorn::wallet::ledger::testing
