/*
 * Tests discover_external_address by running it as a coroutine on the fixture's loop against the
 * loopback fakes from network_fakes.h: wallet servers that answer the status ping and a web
 * service with a canned reply. The fixture's discover() spawns the discovery with a future and
 * steps the same loop on this thread until that future is ready, so the fakes and the discovery
 * take turns on one io_context. The cases cover which pong addresses are accepted, skipping
 * servers that never answer, and the web lookup as a fallback. They also cover which lookup
 * replies yield an address, and that nothing configured yields none.
 */
#include "daemon/components/external_address.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/components/network_fakes.h"
#include "utils/clock.h"

namespace asio = boost::asio;
using namespace vorn::daemon;
using vorn::test::FakeLookupServer;
using vorn::test::FakePongServer;

namespace {

// Each test gets a fresh loop and a one-thread pool, both handed to the discovery call.
struct ExternalAddressTest : ::testing::Test {
  asio::io_context io;
  asio::thread_pool pool{1};

  // Blocks the caller until discovery finishes, driving the loop by hand since nothing else runs
  // it.
  std::optional<ExternalAddress> discover(ExternalAddressOptions options) {
    auto f = asio::co_spawn(io, discover_external_address(std::move(options), pool, vorn::utils::system_clock()),
                            asio::use_future);
    // wait_for with zero only polls: blocking on the future here would stop the very loop that has
    // to complete it.
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // run_one_for returns 0 when no handler ran in the 100 ms, which also happens once the loop
      // has run out of work and stopped; restart lets the next turn run again.
      if (io.run_one_for(std::chrono::milliseconds(100)) == 0) io.restart();
    }
    return f.get();
  }
};

}  // namespace

// The pong's address is taken only when it passes the public-address rule, and only from
// the address and port that was pinged.
TEST_F(ExternalAddressTest, WalletServerPong) {
  // from_other_port makes the fake send its pong from a second socket rather than the pinged one;
  // expected is empty when no address should be reported.
  struct Case {
    const char* name;
    std::string seen;
    bool from_other_port;
    bool allow_localhost;
    std::optional<std::string> expected;
  };
  // Only a public address from the pinged port is taken, plus loopback once allow_localhost is
  // set; private, carrier-grade NAT, unspecified and plain loopback addresses are refused.
  const Case cases[] = {
      {"public", "93.184.216.34", false, false, "93.184.216.34"},
      {"answer from another port", "93.184.216.34", true, false, std::nullopt},
      {"private", "192.168.1.5", false, false, std::nullopt},
      {"carrier-grade nat", "100.64.0.9", false, false, std::nullopt},
      {"unspecified", "0.0.0.0", false, false, std::nullopt},
      {"loopback", "127.0.0.5", false, false, std::nullopt},
      {"loopback when allowed", "127.0.0.5", false, true, "127.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePongServer server(io, "127.0.0.2", c.seen, c.from_other_port);
    ExternalAddressOptions options;
    options.servers = {{"127.0.0.2", server.port()}};
    options.allow_localhost = c.allow_localhost;
    // A short ping timeout bounds how long each case can wait for an answer that is then not
    // accepted.
    options.ping_timeout = 0.3;
    auto found = discover(options);
    // Exactly one ping per case, whether or not its answer is accepted.
    EXPECT_EQ(server.pings(), 1);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->address, *c.expected);
      // host names the configured server whose pong supplied the address.
      EXPECT_EQ(found->host, "127.0.0.2");
    }
  }
}

// Servers that stay silent are passed over for one that answers.
TEST_F(ExternalAddressTest, SilentAndUnresolvableServersAreSkipped) {
  // A bound socket that never reads: pings sent to its port go unanswered.
  asio::ip::udp::socket silent(io, {asio::ip::make_address_v4("127.0.0.3"), 0});
  FakePongServer server(io, "127.0.0.4", "8.8.4.4");
  ExternalAddressOptions options;
  // Tried in this order: the silent socket, then "localhost" at the fake's port, where nothing
  // listens.
  options.servers = {{"127.0.0.3", silent.local_endpoint().port()},
                     {"localhost", server.port()}};
  options.ping_timeout = 0.3;
  // "localhost" is 127.0.0.1, where this server does not listen: only 127.0.0.4 answers.
  options.servers.push_back({"127.0.0.4", server.port()});
  auto found = discover(options);
  ASSERT_TRUE(found);
  // The address is taken from the third entry, after the first two give nothing.
  EXPECT_EQ(found->address, "8.8.4.4");
  EXPECT_EQ(found->host, "127.0.0.4");
}

// The web service is asked only when no wallet server told the address.
TEST_F(ExternalAddressTest, LookupService) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> expected;
  };
  // Only a 200 reply whose JSON has success true and a public IPv4 literal in data.ip gives an
  // address; any other status, shape or value gives none.
  const Case cases[] = {
      {"success", 200, R"({"success": true, "data": {"ip": "93.184.216.34"}})", "93.184.216.34"},
      {"success false", 200, R"({"success": false, "data": {"ip": "93.184.216.34"}})", std::nullopt},
      {"private address", 200, R"({"success": true, "data": {"ip": "10.0.0.1"}})", std::nullopt},
      {"not an address", 200, R"({"success": true, "data": {"ip": "example.com"}})", std::nullopt},
      {"ip not text", 200, R"({"success": true, "data": {"ip": 5}})", std::nullopt},
      {"no data", 200, R"({"success": true})", std::nullopt},
      {"not json", 200, "<html>", std::nullopt},
      {"server error", 500, R"({"success": true, "data": {"ip": "93.184.216.34"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers every request with this status and body, whatever the path.
    FakeLookupServer web(io, c.status, c.body);
    ExternalAddressOptions options;
    options.lookup_url = web.url();
    options.lookup_timeout = 5;
    auto found = discover(options);
    ASSERT_EQ(found.has_value(), c.expected.has_value());
    if (found) {
      EXPECT_EQ(found->address, *c.expected);
      // host stays empty when the address came from the web service rather than a wallet server.
      EXPECT_FALSE(found->host);
    }
  }

  // A wallet server's answer wins; the web service then goes unasked.
  FakePongServer server(io, "127.0.0.2", "8.8.8.8");
  ExternalAddressOptions options;
  options.servers = {{"127.0.0.2", server.port()}};
  // A loopback URL with nothing expected to listen on port 1, so it could not have supplied the
  // address below.
  options.lookup_url = "http://127.0.0.1:1/ip";
  auto found = discover(options);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->address, "8.8.8.8");

  // Nothing anywhere: no address.
  EXPECT_FALSE(discover({}));
}
