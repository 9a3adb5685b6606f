// The ledger against the wallet-server simulator (tests/sim/wallet_server.py) on loopback.
//
// Sync: one account whose first 1,000 receiving addresses hold 10,000 payments (10 each, 100
// a block), synced by the real Ledger from an empty folder: open, connect, headers, subscribe,
// histories, transactions with their merkle proofs, stored; until every update is done (the
// receiving gap of 1,000 then adds 1,000 unused addresses, subscribed as well). Beside it the
// yardstick: bench/ledger_sync_client.py asking the simulator for the same things (headers,
// the same 2,006 addresses 1,000 a request, the histories, the transactions 100 a request with
// their proofs) and nothing more; `vs_minimal_client` is the ledger's time over its median.
//
// Coin selection over the 10,000 unspent outputs that sync left, for a small and a large
// target: each strategy of the selector alone on the loaded estimators, and each strategy
// (with the database's own "sqlite" search) through Ledger::get_spendable_utxos, which also
// loads and reserves; the reservation is given back between rounds, outside the time. Eleven
// rounds each, one a repetition, so the median stands for each.
//
// Bounded: one sync a repetition, three repetitions; the simulator and the folders go when
// the program ends. VORN_BENCH_DIR chooses where the folders go (default: the temp dir).

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "../tests/unit/wallet_rpc/wallet_server_sim.h"
#include "crypto/keys.h"
#include "crypto/mnemonic.h"
#include "utils/log.h"
#include "wallet/account/account.h"
#include "wallet/account/wallet.h"
#include "wallet/coin_selection.h"
#include "wallet/headers.h"
#include "wallet/ledger/ledger.h"
#include "wallet/rpc/network.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using vorn::bench::run;
using namespace vorn::wallet;
using vorn::wallet::rpc::testing::WalletServerSim;
using Clock = std::chrono::steady_clock;

constexpr int ADDRESSES = 1000;
constexpr int TRANSACTIONS = 10000;
constexpr int PER_BLOCK = 100;
constexpr int RECEIVING_GAP = 1000;
constexpr int CHANGE_GAP = 6;
constexpr int REPETITIONS = 3;
constexpr int SELECTIONS = 11;
constexpr int MAX_TARGET_BITS = 248;
const std::string PHRASE = "abandon ability able about above absent absorb abstract absurd abuse access accident";

// 0.001 to about 1 VRC.
std::int64_t amount_of(int i) { return 100000 + static_cast<std::int64_t>((i * 7919L) % 100000) * 1000; }

json account_entry() {
  return {{"seed", PHRASE},
          {"address_generator",
           {{"name", "deterministic-chain"},
            {"receiving", {{"gap", RECEIVING_GAP}, {"maximum_uses_per_address", 1}}},
            {"change", {{"gap", CHANGE_GAP}, {"maximum_uses_per_address", 1}}}}}};
}

// The source tree: __FILE__ is relative to the build folder, and the program may run from
// anywhere (scripts/bench runs it from the top).
fs::path source_root() {
  const fs::path from_build = fs::path(__FILE__).parent_path().parent_path();
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (const fs::path& candidate : {from_build, exe.parent_path() / from_build, exe.parent_path() / ".." / ".."})
    if (fs::exists(candidate / "tests" / "sim" / "wallet_server.py")) return fs::absolute(candidate).lexically_normal();
  throw std::runtime_error("cannot find the source tree");
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The simulator with the funded chain, made once.
struct Chain {
  Chain() {
    vorn::log::Options options;
    options.console = false;
    options.file_path = (dir / "ledger.log").string();
    vorn::log::configure(options);

    if (!std::getenv("VORN_WALLET_SERVER_SIM"))
      ::setenv("VORN_WALLET_SERVER_SIM", (source_root() / "tests" / "sim" / "wallet_server.py").c_str(), 1);
    sim = std::make_unique<WalletServerSim>(
        std::vector<std::string>{"--height", "2", "--max-target-bits", std::to_string(MAX_TARGET_BITS)});
    header_network = HeaderNetwork::testnet();
    header_network.name = "bench";
    header_network.max_target = ArithUint256::low_bits(MAX_TARGET_BITS);
    header_network.genesis_hash = sim->call("sim.block", json::array({0}))["hash"].get<std::string>();
    header_network.checkpoints.clear();

    const auto root = vorn::crypto::PrivateKey::from_seed(
        vorn::crypto::kRegTest,
        vorn::crypto::Mnemonic::mnemonic_to_seed(PHRASE, std::string(Account::SEED_PASSPHRASE)).span());
    const auto receiving = root.public_key().child(vorn::crypto::KeyPath::RECEIVE);
    const auto change = root.public_key().child(vorn::crypto::KeyPath::CHANGE);
    for (int i = 0; i < ADDRESSES + RECEIVING_GAP; ++i) addresses.push_back(receiving.child(i).address());
    for (int i = 0; i < CHANGE_GAP; ++i) addresses.push_back(change.child(i).address());

    // In parts: the control connection waits 20 s at most for an answer.
    for (int start = 0; start < TRANSACTIONS; start += 2000) {
      json payments = json::array();
      for (int i = start; i < std::min(TRANSACTIONS, start + 2000); ++i)
        payments.push_back(json::array({addresses[static_cast<std::size_t>(i % ADDRESSES)], amount_of(i)}));
      sim->call("sim.fund_many", json::array({payments, PER_BLOCK}));
    }
  }
  ~Chain() {
    sim.reset();
    vorn::log::shutdown();
    std::error_code ec;
    if (owns_dir) fs::remove_all(dir, ec);
  }

  bool owns_dir = !std::getenv("VORN_BENCH_DIR") || !*std::getenv("VORN_BENCH_DIR");
  fs::path dir = vorn::bench::bench_dir("vorn_ledger_bench");
  std::unique_ptr<WalletServerSim> sim;
  HeaderNetwork header_network;
  std::vector<std::string> addresses;  // every address the account ends with
  std::vector<double> client_seconds;  // the yardstick's runs
  fs::path synced;                     // a folder left synced, for coin selection
  int folders = 0;
};

Chain& chain() {
  static Chain c;
  return c;
}

// A ledger over `folder` with the bench account; the database opened alone when `offline`.
struct BenchLedger {
  BenchLedger(const fs::path& folder, bool offline) : offline(offline) {
    Chain& c = chain();
    fs::create_directories(folder / "vrc_regtest");
    rpc::NetworkOptions o;
    o.explicit_servers = {{"127.0.0.1", c.sim->port()}};
    o.probe_timeout = 0.5;
    o.connect_timeout = 5;
    o.version_timeout = 5;
    o.hub_timeout = 30;
    o.keepalive_idle = 600;
    LedgerConfig config;
    config.data_path = folder;
    ledger::LedgerParts parts;
    parts.headers = std::make_unique<Headers>((folder / "vrc_regtest" / "headers").string(), c.header_network);
    parts.network = std::make_unique<rpc::Network>(io.get_executor(), o);
    ledger = std::make_unique<ledger::Ledger>(io.get_executor(), "vrc_regtest", std::move(config), std::move(parts));
    if (offline) run(io, ledger->db().open());
  }
  ~BenchLedger() {
    if (offline)
      run(io, ledger->db().close());
    else
      run(io, ledger->stop());
  }
  Account& add_account() {
    json entry = account_entry();
    account = &Account::from_dict(*ledger, wallet, entry);
    return *account;
  }

  bool offline;
  boost::asio::io_context io;
  Wallet wallet;
  std::unique_ptr<ledger::Ledger> ledger;
  Account* account = nullptr;
};

// Runs the yardstick client on the addresses; its own JSON report.
json run_client(const fs::path& address_file) {
  const fs::path script = source_root() / "bench" / "ledger_sync_client.py";
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{"/usr/bin/python3", script.string(), std::to_string(chain().sim->port()),
                                address_file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the client");
  }
  std::string text;
  char buffer[4096];
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < give_up) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (Clock::now() >= give_up) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) throw std::runtime_error("the client failed");
  return json::parse(text);
}

void BM_MinimalClientSync(benchmark::State& state) {
  Chain& c = chain();
  const fs::path file = c.dir / "addresses.txt";
  {
    std::ofstream out(file);
    for (const auto& address : c.addresses) out << address << "\n";
  }
  for (auto _ : state) {
    json report;
    try {
      report = run_client(file);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    if (report["transaction_count"] != TRANSACTIONS) {
      state.SkipWithError("the client did not fetch every transaction");
      break;
    }
    const double seconds = report["seconds"].get<double>();
    state.SetIterationTime(seconds);
    c.client_seconds.push_back(seconds);
    state.counters["requests"] = report["requests"].get<double>();
    for (const char* round : {"headers", "subscribe", "history", "transactions"})
      state.counters[std::string(round) + "_s"] = report[round].get<double>();
  }
  state.SetItemsProcessed(state.iterations() * TRANSACTIONS);
}
BENCHMARK(BM_MinimalClientSync)->Iterations(1)->Repetitions(REPETITIONS)->UseManualTime()->Unit(benchmark::kMillisecond);

// One sync from an empty folder; the folder of the last one stays for coin selection.
void sync_once(benchmark::State* state) {
  Chain& c = chain();
  const fs::path folder = c.dir / ("sync-" + std::to_string(c.folders++));
  std::error_code ec;
  fs::remove_all(folder, ec);
  double start_seconds = 0, total = 0;
  bool complete = false;
  std::string problem;
  const json before = c.sim->call("sim.stats")["requests"];
  {
    const auto began = Clock::now();
    BenchLedger l(folder, false);
    run(l.io, l.ledger->start());
    start_seconds = std::chrono::duration<double>(Clock::now() - began).count();
    Account& account = l.add_account();
    run(l.io, l.ledger->subscribe_account(account));
    run(l.io, l.ledger->tasks_are_done());
    total = std::chrono::duration<double>(Clock::now() - began).count();

    const std::vector<std::string> ids(1, account.id());
    const auto stored = run(l.io, l.ledger->db().get_transaction_count(ids));
    const auto addresses = run(l.io, account.get_addresses());
    if (stored != TRANSACTIONS)
      problem = "stored " + std::to_string(stored) + " transactions";
    else if (addresses.size() != c.addresses.size())
      problem = "the account has " + std::to_string(addresses.size()) + " addresses";
    else if (!l.ledger->out_of_sync().empty())
      problem = std::to_string(l.ledger->out_of_sync().size()) + " addresses out of sync";
    complete = problem.empty();
  }
  if (!complete) {
    if (state) state->SkipWithError(problem.c_str());
    throw std::runtime_error(problem);
  }
  if (!c.synced.empty()) fs::remove_all(c.synced, ec);
  c.synced = folder;
  if (state) {
    // What the ledger asked, by method.
    const json after = c.sim->call("sim.stats")["requests"];
    double requests = 0;
    for (const auto& [method, count] : after.items()) {
      const double asked = count.get<double>() - before.value(method, 0.0);
      requests += asked;
      if (std::getenv("VORN_BENCH_VERBOSE")) fprintf(stderr, "%s %g\n", method.c_str(), asked);
    }
    state->counters["requests"] = requests;
    state->SetIterationTime(total);
    state->counters["start_s"] = start_seconds;
    if (!c.client_seconds.empty()) state->counters["vs_minimal_client"] = total / median(c.client_seconds);
  }
}

void BM_LedgerSync(benchmark::State& state) {
  for (auto _ : state) {
    try {
      sync_once(&state);
    } catch (const std::exception&) {
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * TRANSACTIONS);
}
BENCHMARK(BM_LedgerSync)->Iterations(1)->Repetitions(REPETITIONS)->UseManualTime()->Unit(benchmark::kMillisecond);

const fs::path& synced_folder() {
  Chain& c = chain();
  if (c.synced.empty()) sync_once(nullptr);
  return c.synced;
}

// Targets: one a few outputs cover, one that takes many.
constexpr std::int64_t SMALL_TARGET = 3 * COIN / 10;
constexpr std::int64_t LARGE_TARGET = 25 * COIN;

// No single output covers the large target: the closest match rightly finds nothing.
bool nothing_is_right(const std::string& strategy, std::int64_t target) {
  return strategy == "closest_match" && target == LARGE_TARGET;
}

void BM_CoinSelector(benchmark::State& state, std::string strategy) {
  std::vector<OutputEffectiveAmountEstimator> estimators;
  {
    BenchLedger l(synced_folder(), true);
    Account& account = l.add_account();
    TxoFilter filter;
    filter.accounts = {account.id()};
    filter.is_spent = false;
    const auto utxos = run(l.io, l.ledger->db().get_utxos(filter));
    for (const auto& txo : utxos) estimators.emplace_back(FeeRates{}, txo);
  }
  if (estimators.size() != TRANSACTIONS) {
    state.SkipWithError("not every output was loaded");
    return;
  }
  const std::int64_t change_fee = 46 * FeeRates{}.fee_per_byte;
  std::size_t chosen = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    CoinSelector selector(state.range(0), change_fee, 7);
    const auto result = selector.select(estimators, strategy);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    if (result.empty() && !nothing_is_right(strategy, state.range(0))) {
      state.SkipWithError("nothing chosen");
      break;
    }
    chosen = result.size();
  }
  state.counters["chosen"] = static_cast<double>(chosen);
}

void BM_LedgerCoinSelection(benchmark::State& state, std::string strategy) {
  BenchLedger l(synced_folder(), true);
  Account& account = l.add_account();
  l.ledger->coin_selection_strategy = strategy;
  std::vector<AccountBase*> funding(1, &account);
  std::size_t chosen = 0;
  for (auto _ : state) {
    const auto began = Clock::now();
    const auto result = run(l.io, l.ledger->get_spendable_utxos(state.range(0), funding));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    if (result.empty() && !nothing_is_right(strategy, state.range(0))) {
      state.SkipWithError("nothing chosen");
      break;
    }
    chosen = result.size();
    run(l.io, l.ledger->db().release_all_outputs());
  }
  state.counters["chosen"] = static_cast<double>(chosen);
}

const bool registered = [] {
  for (std::string_view name : STRATEGIES) {
    const std::string strategy(name);
    if (strategy != "sqlite")
      benchmark::RegisterBenchmark(("BM_CoinSelector/" + strategy).c_str(), BM_CoinSelector, strategy)
          ->Arg(SMALL_TARGET)
          ->Arg(LARGE_TARGET)
          ->Iterations(1)
          ->Repetitions(SELECTIONS)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_LedgerCoinSelection/" + strategy).c_str(), BM_LedgerCoinSelection, strategy)
        ->Arg(SMALL_TARGET)
        ->Arg(LARGE_TARGET)
        ->Iterations(1)
        ->Repetitions(SELECTIONS)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
