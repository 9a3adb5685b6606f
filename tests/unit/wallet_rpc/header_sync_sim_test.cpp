// The header store syncing from the simulated wallet server (tests/sim/wallet_server.py)
// through the real wallet-server client, with difficulty and proof-of-work checks on.
#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/task_group.h"
#include "wallet/header_sync.h"
#include "wallet/headers.h"
#include "wallet/ledger/network_header_source.h"
#include "wallet/rpc/network.h"
#include "wallet_rpc/wallet_server_sim.h"

namespace vorn::wallet {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using rpc::testing::WalletServerSim;
using namespace std::chrono_literals;

// As easy as retargeting allows (a target times 225 must not wrap past 2^256): mining
// 3000 headers in the simulator takes a few seconds.
constexpr int kMaxTargetBits = 248;

// The ledger's header source, recording what it was asked.
class RecordingHeaderSource : public HeaderSource {
 public:
  explicit RecordingHeaderSource(rpc::Network& network) : source_(network) {}

  utils::Awaitable<std::string> get_headers_hex(int height, int count) override {
    header_requests.push_back(height);
    return source_.get_headers_hex(height, count);
  }
  utils::Awaitable<std::string> get_chunk_base64(int start) override {
    chunk_requests.push_back(start);
    return source_.get_chunk_base64(start);
  }

  std::vector<int> header_requests;
  std::vector<int> chunk_requests;

 private:
  NetworkHeaderSource source_;
};

class RecordingListener : public HeaderSyncListener {
 public:
  void on_headers_added(int tip_height, int added) override { events.emplace_back(tip_height, added); }
  utils::Awaitable<void> rewind_database(int height) override {
    rewinds.push_back(height);
    co_return;
  }
  void clear_transaction_cache() override { ++cache_clears; }

  std::vector<std::pair<int, int>> events;
  std::vector<int> rewinds;
  int cache_clears = 0;
};

// update_headers() expects its caller to hold the header lock, as the ledger does.
utils::Awaitable<void> locked_update(HeaderSync* sync) {
  auto guard = co_await sync->lock().lock();
  co_await sync->update_headers();
}

class HeaderSyncSimTest : public ::testing::Test {
 protected:
  // A simulator of `height` + 1 headers, a client connected to it, and the network the
  // simulator's chain follows: its genesis, its maximum target, difficulty checked.
  void start(int height) {
    sim = std::make_unique<WalletServerSim>(std::vector<std::string>{
        "--height", std::to_string(height), "--max-target-bits", std::to_string(kMaxTargetBits)});
    network = HeaderNetwork::testnet();
    network.name = "sim";
    network.max_target = ArithUint256::low_bits(kMaxTargetBits);
    network.genesis_hash = sim->call("sim.block", json::array({0}))["hash"].get<std::string>();
    network.checkpoints.clear();
    ASSERT_TRUE(network.validate_difficulty);

    rpc::NetworkOptions o;
    o.explicit_servers = {{"127.0.0.1", sim->port()}};
    o.probe_timeout = 0.5;
    o.connect_timeout = 2;
    o.version_timeout = 2;
    o.min_reconnect_delay = 0.2;
    o.max_reconnect_delay = 1;
    o.hub_timeout = 5;
    o.keepalive_idle = 600;
    client = std::make_unique<rpc::Network>(io.get_executor(), o);
    source = std::make_unique<RecordingHeaderSource>(*client);
    client->start();
    // Connected once the set-up calls are through: the header subscription reports the height.
    ASSERT_TRUE(run_until([&] { return client->is_connected() && client->remote_height(); }));
  }

  // A fresh empty store and a sync over the client.
  void open_store(const HeaderNetwork& net) {
    sync.reset();
    store = std::make_unique<Headers>(Headers::kMemory, net);
    run(store->open());
    listener = RecordingListener{};
    source->header_requests.clear();
    source->chunk_requests.clear();
    sync = std::make_unique<HeaderSync>(*store, *source, listener, "vrc_sim");
  }

  void TearDown() override {
    header_subscription.cancel();
    if (client) {
      bool stopped = false;
      asio::co_spawn(io, client->stop(), [&](std::exception_ptr) { stopped = true; });
      EXPECT_TRUE(run_until([&] { return stopped; }));
    }
  }

  template <typename Predicate>
  bool run_until(Predicate done, std::chrono::seconds limit = 20s) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }

  // Runs the task on the loop (the client's loops run alongside) and rethrows its failure.
  template <typename T>
  T run(utils::Awaitable<T> task) {
    bool done = false;
    std::exception_ptr error;
    T value{};
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      value = std::move(v);
      done = true;
    });
    if (!run_until([&] { return done; }, 25s)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
    return value;
  }
  void run(utils::Awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    if (!run_until([&] { return done; }, 25s)) throw std::runtime_error("the task hung");
    if (error) std::rethrow_exception(error);
  }

  std::string sim_hash(int height) {
    return sim->call("sim.block", json::array({height}))["hash"].get<std::string>();
  }
  std::vector<std::uint8_t> sim_headers(int height, int count) {
    const json answer = run(client->get_headers(height, count));
    return utils::hex_decode(answer.at("hex").get<std::string>());
  }

  asio::io_context io;
  std::unique_ptr<WalletServerSim> sim;
  HeaderNetwork network;
  std::unique_ptr<rpc::Network> client;
  std::unique_ptr<RecordingHeaderSource> source;
  RecordingListener listener;
  std::unique_ptr<Headers> store;
  std::unique_ptr<HeaderSync> sync;
  utils::Subscription header_subscription;
};

// 3000 headers, every one checked for its bits and proof of work: in batches without
// checkpoints, and with the first 2000 as checkpointed chunks fetched compressed.
TEST_F(HeaderSyncSimTest, SyncsThousandsOfHeadersWithDifficultyChecks) {
  start(2999);
  ASSERT_EQ(client->remote_height(), 2999);
  const std::string tip = sim_hash(2999);

  HeaderNetwork checkpointed = network;
  const std::vector<std::uint8_t> first = sim_headers(0, 2 * CHUNK_HEADERS);
  for (int start : {0, CHUNK_HEADERS}) {
    const std::span<const std::uint8_t> chunk(first.data() + start * HEADER_SIZE, CHUNK_HEADERS * HEADER_SIZE);
    checkpointed.checkpoints[start] = Headers::hash_header(chunk);
  }

  struct Case {
    const char* name;
    const HeaderNetwork& net;
    std::vector<int> header_requests;
    std::vector<int> chunk_requests;
  };
  const Case cases[] = {
      {"batches", network, {0, 2001, 3000}, {}},
      {"checkpointed chunks", checkpointed, {2000, 3000}, {0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_store(c.net);
    utils::TaskGroup background(io.get_executor());
    run(sync->initial_sync(background));
    run(background.join());
    EXPECT_EQ(store->len(), 3000);
    EXPECT_EQ(store->hash(), tip);
    EXPECT_EQ(store->hash(0), *network.genesis_hash);
    EXPECT_EQ(store->hash(1500), sim_hash(1500));
    EXPECT_TRUE(store->missing_chunks().empty());
    EXPECT_EQ(source->header_requests, c.header_requests);
    auto chunks = source->chunk_requests;
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(chunks, c.chunk_requests);
    EXPECT_TRUE(listener.rewinds.empty());
    EXPECT_EQ(listener.cache_clears, 0);
  }
  // The simulator's chain retargets: a store that skipped difficulty checks would not
  // notice, so make sure the bits really move (its first step is the 132/150 clamp).
  EXPECT_NE(store->local_raw_header(0)[104], store->local_raw_header(2999)[104]);
}

// A header notification after the simulator replaced its last 3 blocks with 5 others:
// the sync steps back to the fork, tells the listener, and catches up to the new tip.
TEST_F(HeaderSyncSimTest, AReorganisationRewindsToTheForkAndResyncs) {
  start(150);
  open_store(network);
  run(locked_update(sync.get()));
  ASSERT_EQ(store->len(), 151);
  const std::string below_fork = store->hash(147);
  source->header_requests.clear();
  listener.events.clear();

  std::vector<std::exception_ptr> failures;
  int handled = 0;
  HeaderSync* header_sync = sync.get();
  header_subscription = client->on_header().listen([&, header_sync](const json& args) {
    auto task = header_sync->receive_header(args[0]["height"].get<int>(), args[0]["hex"].get<std::string>());
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      if (e) failures.push_back(e);
      ++handled;
    });
  });
  const json reorganised = sim->call("sim.reorg", json::array({3, 5}));
  ASSERT_EQ(reorganised["height"], 152);
  ASSERT_TRUE(run_until([&] { return handled > 0 && store->hash() == reorganised["tip"]; }));
  for (const auto& failure : failures) ADD_FAILURE() << utils::describe(failure);

  EXPECT_EQ(store->len(), 153);
  EXPECT_EQ(store->hash(147), below_fork);
  for (int h = 148; h <= 152; ++h) EXPECT_EQ(store->hash(h), sim_hash(h)) << h;
  // The notification names height 152, past our tip: asked from 151, refused at 151, 150
  // and 149, connected at the fork (148), then nothing more.
  EXPECT_EQ(source->header_requests, (std::vector<int>{151, 150, 149, 148, 153}));
  EXPECT_EQ(listener.cache_clears, 3);
  EXPECT_EQ(listener.rewinds, std::vector<int>{148});
  EXPECT_EQ(listener.events, (std::vector<std::pair<int, int>>{{152, 5}}));
}

// A header without a valid proof of work in the middle of the server's next batch: the
// batch is refused as a whole, the sync steps back looking for a fork it never finds,
// and gives up with the store as it was.
TEST_F(HeaderSyncSimTest, AHeaderWithoutProofOfWorkIsRefused) {
  start(150);
  open_store(network);
  run(locked_update(sync.get()));
  ASSERT_EQ(store->len(), 151);
  const std::string tip = store->hash();

  sim->call("sim.mine", json::array({2}));
  sim->call("sim.fault", json::array({"bad_pow", 1}));
  sim->call("sim.mine");  // height 153, bits right, work too little
  sim->call("sim.mine", json::array({2}));

  // The refusal is the proof-of-work rule: the two headers before it fit.
  const auto next = sim_headers(151, 5);
  ASSERT_EQ(next.size(), 5u * HEADER_SIZE);
  EXPECT_NO_THROW(store->validate_chunk(151, std::span(next.data(), 2 * HEADER_SIZE)));
  try {
    store->validate_chunk(151, next);
    ADD_FAILURE() << "the batch was accepted";
  } catch (const InvalidHeader& e) {
    EXPECT_NE(e.message().find("insufficient proof of work"), std::string::npos) << e.message();
  }

  source->header_requests.clear();
  listener.events.clear();
  try {
    run(locked_update(sync.get()));
    ADD_FAILURE() << "the sync went through";
  } catch (const error::RuntimeError& e) {
    EXPECT_NE(e.message().find("dropped 100 headers"), std::string::npos) << e.message();
  }
  EXPECT_EQ(store->len(), 151);
  EXPECT_EQ(store->hash(), tip);
  EXPECT_EQ(source->header_requests.size(), 100u);
  EXPECT_EQ(source->header_requests.front(), 151);
  EXPECT_TRUE(listener.events.empty());
  EXPECT_TRUE(listener.rewinds.empty());
}

}  // namespace
}  // namespace vorn::wallet
