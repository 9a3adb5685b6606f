#include "connection_manager/connection_manager.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/async_support.h"
#include "utils/clock.h"

namespace vorn::connection_manager {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const std::string kPeerA = "10.0.0.1:4444";
const std::string kPeerB = "10.0.0.2:3333";

class ConnectionManagerTest : public ::testing::Test {
 protected:
  // The clock outlives the loop, whose teardown ends the coroutines sleeping on it.
  utils::ManualClock clock;
  asio::io_context context;
  ConnectionManager manager{context.get_executor(), clock};
};

TEST(PeerText, JoinsAddressAndPort) {
  EXPECT_EQ(peer_text("127.0.0.1", 4444), "127.0.0.1:4444");
  EXPECT_EQ(peer_text("10.1.2.3", 0), "10.1.2.3:0");
}

TEST(ConnectionEvents, Names) {
  EXPECT_EQ(CONNECTED_EVENT, "connected");
  EXPECT_EQ(DISCONNECTED_EVENT, "disconnected");
  EXPECT_EQ(TRANSFERRED_EVENT, "transferred");
}

TEST_F(ConnectionManagerTest, BeforeStartStatusIsEmptyAndReportsAreIgnored) {
  EXPECT_EQ(manager.status(), json::object());
  manager.received_data(kPeerA, 1000);
  manager.sent_data(kPeerA, 1000);
  manager.connection_made(kPeerA);
  manager.tick(0.1);
  EXPECT_EQ(manager.status(), json::object());
  EXPECT_TRUE(manager.outgoing_connections().empty());

  manager.start();
  manager.tick(0.1);
  EXPECT_EQ(manager.status()["total_received"], 0);
  EXPECT_EQ(manager.status()["total_sent"], 0);
  EXPECT_EQ(manager.status()["incoming_bps"], json::object());
}

// Totals are integers and the MB/s figures floats, so the status prints as 0 and 0.0.
TEST_F(ConnectionManagerTest, StartShowsZeroedStatus) {
  manager.start();
  EXPECT_TRUE(manager.running());
  EXPECT_EQ(manager.status().dump(),
            R"({"incoming_bps":{},"max_incoming_mbs":0.0,"max_outgoing_mbs":0.0,"outgoing_bps":{},)"
            R"("total_incoming_mbs":0.0,"total_outgoing_mbs":0.0,"total_received":0,"total_sent":0})");
}

TEST_F(ConnectionManagerTest, TickTurnsCountersIntoRatesTotalsAndPeaks) {
  manager.start();
  manager.received_data(kPeerA, 200000);
  manager.received_data(kPeerA, 50000);  // same tick, same peer: added up
  manager.sent_data(kPeerA, 1000);
  manager.sent_data(kPeerB, 3000);
  manager.tick(0.1);

  json status = manager.status();
  EXPECT_EQ(status["incoming_bps"], (json{{kPeerA, 2500000.0}}));  // kPeerB received nothing
  EXPECT_EQ(status["outgoing_bps"], (json{{kPeerA, 10000.0}, {kPeerB, 30000.0}}));
  EXPECT_EQ(status["total_incoming_mbs"], 2.5);
  EXPECT_EQ(status["total_outgoing_mbs"], 0.04);
  EXPECT_EQ(status["total_received"], 250000);
  EXPECT_EQ(status["total_sent"], 4000);
  EXPECT_EQ(status["max_incoming_mbs"], 2.5);
  EXPECT_EQ(status["max_outgoing_mbs"], 0.04);

  // The counters were drained: a quiet tick shows no peers and zero rates, keeps
  // the totals and the peaks.
  manager.received_data(kPeerB, 100000);
  manager.tick(0.1);
  status = manager.status();
  EXPECT_EQ(status["incoming_bps"], (json{{kPeerB, 1000000.0}}));
  EXPECT_EQ(status["outgoing_bps"], json::object());
  EXPECT_EQ(status["total_incoming_mbs"], 1.0);
  EXPECT_EQ(status["total_outgoing_mbs"], 0.0);
  EXPECT_EQ(status["total_received"], 350000);
  EXPECT_EQ(status["total_sent"], 4000);
  EXPECT_EQ(status["max_incoming_mbs"], 2.5);
  EXPECT_EQ(status["max_outgoing_mbs"], 0.04);

  // A higher rate raises the peak.
  manager.received_data(kPeerB, 400000);
  manager.tick(0.1);
  EXPECT_EQ(manager.status()["max_incoming_mbs"], 4.0);
}

TEST_F(ConnectionManagerTest, ZeroByteReportsLeaveThePeerOutOfTheRates) {
  manager.start();
  manager.sent_data(kPeerA, 0);
  manager.received_data(kPeerA, 0);
  manager.tick(0.1);
  EXPECT_EQ(manager.status()["incoming_bps"], json::object());
  EXPECT_EQ(manager.status()["outgoing_bps"], json::object());
}

// The total is the summed rate truncated to whole bytes per second, not a sum of
// truncated rates, and never rounded up.
TEST_F(ConnectionManagerTest, TotalRateIsTruncatedSumInMegabytes) {
  struct Case {
    std::vector<std::uint64_t> bytes_per_peer;
    double elapsed;
    double mbs;
  };
  const std::vector<Case> cases = {
      {{1, 1}, 0.4, 0.000005},          // 2.5 + 2.5
      {{1, 1}, 0.3, 0.000006},          // 3.33.. + 3.33..
      {{1999999}, 1.0, 1.999999},       // not 2.0
      {{250000}, 0.1, 2.5},
      {{3000000, 500000}, 2.0, 1.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mbs);
    manager.start();
    for (std::size_t i = 0; i < c.bytes_per_peer.size(); ++i) {
      manager.received_data("10.0.0." + std::to_string(i) + ":1", c.bytes_per_peer[i]);
      manager.sent_data("10.0.0." + std::to_string(i) + ":1", c.bytes_per_peer[i]);
    }
    manager.tick(c.elapsed);
    EXPECT_DOUBLE_EQ(manager.status()["total_incoming_mbs"].get<double>(), c.mbs);
    EXPECT_DOUBLE_EQ(manager.status()["total_outgoing_mbs"].get<double>(), c.mbs);
  }
}

// No measurable time: nothing is computed, and the bytes wait for the next tick.
TEST_F(ConnectionManagerTest, TickWithoutElapsedTimeKeepsTheCounters) {
  manager.start();
  manager.received_data(kPeerA, 1000);
  manager.tick(0.1);
  manager.received_data(kPeerA, 500);
  for (double elapsed : {0.0, -1.0, std::nan("")}) {
    manager.tick(elapsed);
    EXPECT_EQ(manager.status()["incoming_bps"], (json{{kPeerA, 10000.0}}));
    EXPECT_EQ(manager.status()["total_received"], 1000);
  }
  manager.tick(0.5);
  EXPECT_EQ(manager.status()["incoming_bps"], (json{{kPeerA, 1000.0}}));
  EXPECT_EQ(manager.status()["total_received"], 1500);
}

TEST_F(ConnectionManagerTest, StopForgetsEverythingAndRestartKeepsOnlyPeaks) {
  manager.start();
  manager.connection_made(kPeerA);
  manager.received_data(kPeerA, 500000);
  manager.sent_data(kPeerA, 300000);
  manager.tick(0.1);
  manager.received_data(kPeerA, 7);  // pending at stop: dropped
  manager.sent_data(kPeerA, 7);

  manager.stop();
  EXPECT_FALSE(manager.running());
  EXPECT_EQ(manager.status(), json::object());
  EXPECT_TRUE(manager.outgoing_connections().empty());
  manager.received_data(kPeerA, 1000);  // ignored while stopped
  manager.tick(0.1);
  EXPECT_EQ(manager.status(), json::object());

  manager.start();
  manager.received_data(kPeerB, 100000);
  manager.tick(0.1);
  json status = manager.status();
  EXPECT_EQ(status["incoming_bps"], (json{{kPeerB, 1000000.0}}));
  EXPECT_EQ(status["outgoing_bps"], json::object());
  EXPECT_EQ(status["total_received"], 100000);
  EXPECT_EQ(status["total_sent"], 0);
  EXPECT_EQ(status["total_incoming_mbs"], 1.0);
  EXPECT_EQ(status["max_incoming_mbs"], 5.0);
  EXPECT_EQ(status["max_outgoing_mbs"], 3.0);
}

// start() on a running manager is a restart, not a second ticking task.
TEST_F(ConnectionManagerTest, StartWhileRunningRestarts) {
  manager.start();
  manager.received_data(kPeerA, 1000);
  manager.tick(0.1);
  manager.start();
  test::settle(context);
  EXPECT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(manager.status()["total_received"], 0);
}

TEST_F(ConnectionManagerTest, OutgoingConnectionsAreTrackedWhileRunning) {
  manager.connection_made(kPeerA);  // not running
  EXPECT_TRUE(manager.outgoing_connections().empty());

  manager.start();
  manager.connection_made(kPeerA);
  manager.connection_made(kPeerB);
  manager.connection_made(kPeerA);
  EXPECT_EQ(manager.outgoing_connections(), (std::set<std::string, std::less<>>{kPeerA, kPeerB}));
  manager.outgoing_connection_lost(kPeerA);
  manager.outgoing_connection_lost("10.9.9.9:1");  // never opened: ignored
  EXPECT_EQ(manager.outgoing_connections(), (std::set<std::string, std::less<>>{kPeerB}));

  // Incoming connections are reported but not recorded.
  manager.connection_received(kPeerA);
  EXPECT_TRUE(manager.incoming_connections().empty());
  manager.incoming_connection_lost(kPeerA);
  EXPECT_TRUE(manager.incoming_connections().empty());

  manager.stop();
  EXPECT_TRUE(manager.outgoing_connections().empty());
}

TEST_F(ConnectionManagerTest, TickingTaskMeasuresEachTimerWithTheClock) {
  manager.start();
  test::settle(context);
  EXPECT_EQ(clock.sleepers(), 1u);

  manager.received_data(kPeerA, 250000);
  clock.advance(0.05);
  test::settle(context);
  EXPECT_EQ(manager.status()["total_received"], 0);  // the timer has not fired

  clock.advance(0.05);
  test::settle(context);
  json status = manager.status();
  EXPECT_NEAR(status["incoming_bps"][kPeerA].get<double>(), 2500000.0, 1e-3);
  EXPECT_EQ(status["total_received"], 250000);
  EXPECT_EQ(clock.sleepers(), 1u);  // waiting for the next tick

  // A late wake-up: the rate is over the time that really passed.
  manager.sent_data(kPeerB, 100000);
  clock.advance(0.4);
  test::settle(context);
  status = manager.status();
  EXPECT_NEAR(status["outgoing_bps"][kPeerB].get<double>(), 250000.0, 1e-3);
  EXPECT_EQ(status["incoming_bps"], json::object());

  manager.stop();
  test::settle(context);
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The timer of the old run has fired but its task has not resumed when stop()
// and start() come: that late tick must not drain the new run's counters.
TEST_F(ConnectionManagerTest, TimerFiredBeforeStopDoesNotTickTheNextRun) {
  manager.start();
  test::settle(context);
  clock.advance(0.1);  // wakes the old task; its resumption is queued
  manager.stop();
  manager.start();
  manager.received_data(kPeerA, 1000);
  test::settle(context);
  EXPECT_EQ(manager.status()["total_received"], 0);
  EXPECT_EQ(manager.status()["incoming_bps"], json::object());
  EXPECT_EQ(clock.sleepers(), 1u);
}

TEST_F(ConnectionManagerTest, DestroyedWhileItsTimerFiredLeavesQuietly) {
  auto owned = std::make_unique<ConnectionManager>(context.get_executor(), clock);
  owned->start();
  test::settle(context);
  clock.advance(0.1);
  owned.reset();
  test::settle(context);  // a memory checker sees any touch of the freed manager
  EXPECT_EQ(clock.sleepers(), 0u);
}

// The real clock and timer: runs the loop until a tick has taken the bytes in.
TEST(ConnectionManagerLoop, TicksOnTheSystemClock) {
  asio::io_context context;
  ConnectionManager manager(context.get_executor());
  manager.start();
  manager.received_data(kPeerA, 4096);
  context.restart();
  for (int step = 0; step < 100 && manager.status()["total_received"] != 4096; ++step) context.run_one();
  json status = manager.status();
  EXPECT_EQ(status["total_received"], 4096);
  ASSERT_TRUE(status["incoming_bps"].contains(kPeerA));
  EXPECT_GT(status["incoming_bps"][kPeerA].get<double>(), 0.0);

  manager.received_data(kPeerB, 10);
  for (int step = 0; step < 100 && manager.status()["total_received"] != 4106; ++step) context.run_one();
  EXPECT_EQ(manager.status()["total_received"], 4106);

  manager.stop();
  context.restart();
  context.run();  // the cancelled task ends and the loop runs out of work
  EXPECT_EQ(manager.status(), json::object());
}

}  // namespace
}  // namespace vorn::connection_manager
