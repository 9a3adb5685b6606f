// Network without a server: hubs that servers announce, the back-off of the connection
// loop on a manual clock, and calls made while there is no connection.
#include "wallet/rpc/network.h"

#include <chrono>
#include <exception>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "conf/config.h"
#include "conf/known_hubs.h"
#include "support/temp_dir.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "wallet/rpc/errors.h"

namespace vorn::wallet::rpc {
namespace {

namespace asio = boost::asio;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The file is written on a worker thread: waits (a while at most) until it holds `text`.
bool file_comes_to_hold(const std::filesystem::path& path, const std::string& text) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Announced hubs are outside input: only well-formed "host:port" texts with a usable port
// are kept, a server names at most so many per answer, and the list stops growing at its
// cap. The file is saved when something was added.
TEST(AddHubsTest, BoundedAndSaved) {
  asio::io_context io;
  test::TempDir dir;
  const auto path = dir / "known_hubs.yml";
  conf::KnownHubsList hubs(path.string());
  NetworkOptions options;
  options.known_hubs = &hubs;
  options.max_hubs_per_answer = 5;
  options.max_known_hubs = 8;
  Network network(io.get_executor(), options);

  EXPECT_FALSE(network.add_hubs(json::array({""})));
  EXPECT_FALSE(network.add_hubs(json::array()));
  EXPECT_FALSE(network.add_hubs(json("127.0.0.1:50001")));
  EXPECT_FALSE(std::filesystem::exists(path));

  EXPECT_TRUE(network.add_hubs(json::array({"127.0.0.1:50001", "hub-2.localhost:50002"})));
  EXPECT_EQ(hubs.size(), 2u);
  EXPECT_TRUE(file_comes_to_hold(path, "hub-2.localhost:50002"));
  EXPECT_FALSE(network.add_hubs(json::array({"127.0.0.1:50001"})));  // known already

  const json malformed = json::array({"127.0.0.3", ":50001", "127.0.0.3:0", "127.0.0.3:65536", "127.0.0.3:5x",
                                      "127.0.0.3:", "bad host:1", "a:b:1", "::1:50001", 5, nullptr,
                                      json::array({"127.0.0.3:1"}), std::string(300, 'a') + ":1",
                                      std::string(254, 'a') + ":1"});
  for (const auto& hub : malformed) EXPECT_FALSE(network.add_hubs(json::array({hub}))) << hub.dump();
  EXPECT_EQ(hubs.size(), 2u);

  // Only the first five entries of an answer are looked at, valid or not.
  EXPECT_FALSE(network.add_hubs(json::array({"x", "x", "x", "x", "x", "127.0.0.4:1"})));
  json many = json::array();
  for (int port = 1; port <= 20; ++port) many.push_back("127.0.0.5:" + std::to_string(port));
  EXPECT_TRUE(network.add_hubs(many));
  EXPECT_EQ(hubs.size(), 7u);
  EXPECT_TRUE(hubs.contains({"127.0.0.5", 5}));
  EXPECT_FALSE(hubs.contains({"127.0.0.5", 6}));
  // The list grows to its cap and no further.
  EXPECT_TRUE(network.add_hubs(json::array({"127.0.0.6:1", "127.0.0.6:2", "127.0.0.6:3"})));
  EXPECT_EQ(hubs.size(), 8u);
  EXPECT_FALSE(network.add_hubs(json::array({"127.0.0.7:1"})));

  ASSERT_TRUE(file_comes_to_hold(path, "127.0.0.6:1"));
  conf::KnownHubsList reloaded(path.string());
  EXPECT_EQ(reloaded.size(), 8u);

  // A file that cannot be written loses nothing in memory.
  conf::KnownHubsList unsaved((dir / "missing" / "known_hubs.yml").string());
  options.known_hubs = &unsaved;
  Network other(io.get_executor(), options);
  EXPECT_TRUE(other.add_hubs(json::array({"127.0.0.8:1"})));
  EXPECT_EQ(unsaved.size(), 1u);
}

// The wallet's settings: vornum_servers is also the explicit list once the user has set it.
TEST(NetworkOptionsTest, FromConfig) {
  test::TempDir dir;
  conf::Config defaults(json{{"wallet_dir", dir.path().string()}});
  NetworkOptions from_defaults = NetworkOptions::from_config(defaults);
  EXPECT_FALSE(from_defaults.default_servers.empty());
  EXPECT_TRUE(from_defaults.explicit_servers.empty());
  EXPECT_FALSE(from_defaults.jurisdiction);
  EXPECT_EQ(from_defaults.hub_timeout, 30.0);
  EXPECT_EQ(from_defaults.concurrent_hub_requests, 32);
  EXPECT_EQ(from_defaults.known_hubs, &defaults.known_hubs());

  conf::Config chosen(json{{"wallet_dir", dir.path().string()},
                           {"vornum_servers", json::array({json::array({"127.0.0.1", 50001})})},
                           {"jurisdiction", "US"},
                           {"hub_timeout", 5.0},
                           {"concurrent_hub_requests", 4}});
  NetworkOptions from_chosen = NetworkOptions::from_config(chosen);
  const std::vector<conf::Server> expected{{"127.0.0.1", 50001}};
  EXPECT_EQ(from_chosen.explicit_servers, expected);
  EXPECT_EQ(from_chosen.default_servers, expected);
  EXPECT_EQ(from_chosen.jurisdiction, "US");
  EXPECT_EQ(from_chosen.hub_timeout, 5.0);
  EXPECT_EQ(from_chosen.concurrent_hub_requests, 4);
}

class NetworkLoopTest : public ::testing::Test {
 protected:
  utils::ManualClock clock;  // outlives the loop: coroutines it destroys leave the clock's list
  asio::io_context io;

  NetworkOptions options() {
    NetworkOptions o;  // no servers at all: every round fails at once
    o.clock = &clock;
    return o;
  }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
    }
  }
  void advance(double seconds) {
    clock.advance(seconds);
    settle();
  }
  void stop(Network& network) {
    bool stopped = false;
    asio::co_spawn(io, network.stop(), [&](std::exception_ptr) { stopped = true; });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!stopped && std::chrono::steady_clock::now() < give_up) {
      io.restart();
      io.run_one_for(5ms);
    }
    ASSERT_TRUE(stopped);
  }
};

// Rounds that find no usable server wait 60, 120, 240 and then 300 s; a call that needs
// the connection cuts the wait short and resets the delay.
TEST_F(NetworkLoopTest, BackOffAndUrgentReconnect) {
  Network network(io.get_executor(), options());
  network.start();
  settle();
  EXPECT_EQ(network.rounds(), 1u);
  std::uint64_t rounds = 1;
  for (double delay : {60.0, 120.0, 240.0, 300.0, 300.0}) {
    advance(delay - 0.5);
    EXPECT_EQ(network.rounds(), rounds) << "before " << delay;
    advance(0.5);
    EXPECT_EQ(network.rounds(), ++rounds) << "after " << delay;
  }

  std::exception_ptr failure;
  asio::co_spawn(io, network.rpc("server.ping"), [&](std::exception_ptr error, json) { failure = error; });
  settle();
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Attempting to send rpc request when connection is not available.");
  }
  EXPECT_EQ(network.rounds(), ++rounds);  // at once
  advance(59.5);
  EXPECT_EQ(network.rounds(), rounds);
  advance(0.5);
  EXPECT_EQ(network.rounds(), ++rounds);
  stop(network);
}

// A retriable call waits for a connection; stopping the network ends it with a
// cancellation, and the operation never ran.
TEST_F(NetworkLoopTest, RetriableCallEndsWhenTheNetworkStops) {
  Network network(io.get_executor(), options());
  int runs = 0;
  auto operation = [&runs]() -> utils::Awaitable<json> {
    ++runs;
    co_return json("done");
  };
  std::exception_ptr before_start;
  bool ended_before_start = false;
  asio::co_spawn(io, network.retriable_call(operation), [&](std::exception_ptr error, json) {
    before_start = error;
    ended_before_start = true;
  });
  settle();
  ASSERT_TRUE(ended_before_start);
  EXPECT_TRUE(utils::is_cancellation(before_start));

  network.start();
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(io, network.retriable_call(operation), [&](std::exception_ptr error, json) {
    failure = error;
    ended = true;
  });
  advance(100);
  EXPECT_FALSE(ended);
  stop(network);
  settle();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(utils::is_cancellation(failure));
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace vorn::wallet::rpc
