/*
 * Tests UPnPComponent against a fake gateway run as a Python child process, with a ManualClock
 * standing in for time so the maintenance loop only moves when a test advances it. SetUp fills the
 * config; start_gateway launches the gateway and points the config at its root description URL;
 * make then builds a fresh manager and component from that config. run and pump step the fixture's
 * loop by hand, and next_pass advances the clock by one maintenance interval and waits for the
 * loop to settle. control and mappings talk to the gateway's own HTTP control endpoints to inspect
 * or disturb its state, which is how the tests drop mappings, inject faults and change the
 * reported external address between passes.
 */
#include "daemon/components/upnp_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "daemon/components/network_fakes.h"
#include "support/child_process.h"
#include "utils/clock.h"
#include "utils/http_client.h"

namespace asio = boost::asio;
using namespace vorn::daemon;
using nlohmann::json;

namespace {

// Used as both internal and external port of our mappings, as the strings in kOurMappings show.
constexpr int kTcpPort = 40101;
constexpr int kUdpPort = 40102;

struct UpnpComponentTest : ::testing::Test {
  asio::io_context io;
  // Sleeping on this clock only ends when advance is called; sleepers counts the waits currently
  // pending.
  vorn::utils::ManualClock clock;
  vorn::conf::Config conf;
  std::unique_ptr<vorn::test::ChildProcess> gateway;
  std::string gateway_base;
  // Declared before upnp so that, in reverse destruction order, upnp goes first.
  std::unique_ptr<ComponentManager> manager;
  std::unique_ptr<UPnPComponent> upnp;

  void SetUp() override {
    conf.set("use_upnp", true);
    // Empty lookup URL and server list leave discovery nothing to ask unless a test adds servers,
    // so the external address comes from the gateway.
    conf.set("ip_lookup_url", "");
    conf.set("vornum_servers", json::array());
    conf.set("tcp_port", kTcpPort);
    conf.set("udp_port", kUdpPort);
  }
  void TearDown() override {
    // A test that ends without stopping still has the component stopped here.
    if (upnp && upnp->running()) run(upnp->stop_wrapped());
  }

  void start_gateway(std::vector<std::string> flags = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", vorn::test::upnp_gateway_script()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    gateway = std::make_unique<vorn::test::ChildProcess>(argv);
    // Waits for the gateway's first output line, its root description URL.
    const std::string url = gateway->first_line();
    // Drops the last path segment so control paths can be appended to the gateway's base URL.
    gateway_base = url.substr(0, url.rfind('/'));
    conf.set("upnp_root_description_url", url);
  }
  // call_timeout bounds each gateway call; the fault cases pass 1.0 so silent gateways are given
  // up on quickly.
  UPnPComponent& make(std::vector<std::string> skip = {}, double call_timeout = 5.0) {
    // upnp was built from *manager, so it is destroyed before that manager is replaced.
    upnp.reset();
    manager = std::make_unique<ComponentManager>(conf, nullptr, std::move(skip), std::map<std::string, ComponentFactory>{});
    upnp = std::make_unique<UPnPComponent>(*manager, &clock, call_timeout);
    return *upnp;
  }

  void pump(const std::function<bool()>& done) {
    // A wall-clock limit turns a loop that never reaches the condition into an exception instead
    // of a hung test.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("the loop did not get there in time");
      // Same stepping as in run: restart when the loop ran dry so later work still executes.
      if (io.run_one_for(std::chrono::milliseconds(50)) == 0) io.restart();
    }
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    pump([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return f.get();
  }
  // Moves the clock to the next maintenance pass and waits until it is done.
  void next_pass() {
    // Exactly one waiter on the clock means the maintenance loop is sleeping between passes.
    ASSERT_EQ(clock.sleepers(), 1u);
    clock.advance(UPnPComponent::kMaintenanceInterval);
    // The pass is taken as finished once exactly one waiter is on the clock again.
    pump([&] { return clock.sleepers() == 1; });
  }
  json status() { return run(upnp->get_status()); }

  json control(const std::string& path) {
    vorn::utils::HttpRequest request;
    request.url = gateway_base + path;
    request.timeout = 10;
    // Blocking is fine here: the gateway is a separate process and needs nothing from this loop.
    return json::parse(vorn::utils::http_request_blocking(request).body);
  }
  // The gateway's mappings as "PROTO external -> client:internal description", sorted.
  std::vector<std::string> mappings() {
    std::vector<std::string> out;
    for (const auto& m : control("/control/mappings"))
      out.push_back(m["protocol"].get<std::string>() + " " + std::to_string(m["external_port"].get<int>()) + " -> " +
                    m["client"].get<std::string>() + ":" + std::to_string(m["internal_port"].get<int>()) + " " +
                    m["description"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::vector<std::string> kOurMappings = {"TCP 40101 -> 127.0.0.1:40101 VORN peer port",
                                               "UDP 40102 -> 127.0.0.1:40102 VORN DHT port"};

}  // namespace

// Both redirects set up and reported; a mapping the gateway lost comes back at the next pass,
// a new external address reaches the listener; at stop the gateway holds nothing of ours.
TEST_F(UpnpComponentTest, RedirectsLiveFromStartToStop) {
  start_gateway();
  make();
  run(upnp->setup_wrapped());

  const json s = status();
  EXPECT_EQ(s["redirects"], json({{"TCP", kTcpPort}, {"UDP", kUdpPort}}));
  EXPECT_EQ(s["gateway"], "Vorn Test Gateway");
  EXPECT_EQ(s["external_ip"], "1.2.3.4");
  EXPECT_EQ(s["dht_redirect_set"], true);
  EXPECT_EQ(s["peer_redirect_set"], true);
  // The status reports the same library version the free function gives.
  EXPECT_EQ(s["miniupnpc_version"], miniupnpc_version());
  EXPECT_EQ(mappings(), kOurMappings);
  EXPECT_EQ(upnp->upnp_redirects(), (std::map<std::string, std::uint16_t>{{"TCP", kTcpPort}, {"UDP", kUdpPort}}));

  std::vector<std::string> told;
  upnp->set_external_ip_listener([&](const std::string& ip) { told.push_back(ip); });
  // The gateway forgets our UDP mapping, and the external address then changes, both before the
  // next pass.
  EXPECT_EQ(control("/control/drop?protocol=UDP&port=40102")["dropped"], true);
  control("/control/external_ip?value=5.6.7.8");
  next_pass();
  EXPECT_EQ(mappings(), kOurMappings);
  EXPECT_EQ(upnp->external_ip(), "5.6.7.8");
  EXPECT_EQ(told, std::vector<std::string>{"5.6.7.8"});

  // A pass with everything in place maps nothing more.
  next_pass();
  EXPECT_EQ(mappings(), kOurMappings);
  EXPECT_EQ(status()["redirects"], json({{"TCP", kTcpPort}, {"UDP", kUdpPort}}));

  run(upnp->stop_wrapped());
  EXPECT_TRUE(mappings().empty());
  // No waiter left on the clock after stop: the maintenance loop has ended.
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A lost redirect that cannot be mapped again is dropped (the internal port is advertised
// then); the pass after the gateway recovers maps it again. A gateway that cannot list its
// mappings leaves the redirects as they are.
TEST_F(UpnpComponentTest, LostRedirectThatCannotBeRestored) {
  start_gateway();
  make();
  run(upnp->setup_wrapped());
  EXPECT_EQ(mappings(), kOurMappings);

  // With the UDP mapping gone and AddPortMapping failing, the pass cannot restore it, so UDP
  // leaves the redirects.
  control("/control/drop?protocol=UDP&port=40102");
  control("/control/faults?error=AddPortMapping");
  next_pass();
  EXPECT_EQ(upnp->upnp_redirects(), (std::map<std::string, std::uint16_t>{{"TCP", kTcpPort}}));
  EXPECT_EQ(status()["dht_redirect_set"], false);

  // With mapping listing failing, the pass changes nothing: UDP is still absent and TCP still
  // present.
  control("/control/faults?error=GetGenericPortMappingEntry");
  next_pass();
  EXPECT_EQ(upnp->upnp_redirects(), (std::map<std::string, std::uint16_t>{{"TCP", kTcpPort}}));

  // With faults cleared, the next pass maps UDP again.
  control("/control/faults");
  next_pass();
  EXPECT_EQ(upnp->upnp_redirects(), (std::map<std::string, std::uint16_t>{{"TCP", kTcpPort}, {"UDP", kUdpPort}}));
  EXPECT_EQ(mappings(), kOurMappings);
}

// Gateway faults never fail the start; whatever could not be mapped is left to the internal
// ports; nothing of ours stays at the gateway.
TEST_F(UpnpComponentTest, GatewayFaultsAreTolerated) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<std::string> skip;
    json redirects;
    json external_ip;
    json gateway_name;
  };
  const json none = json::object();
  // In the conflict case TCP 40101 is held by another host, so the peer port is reported as TCP
  // 40102; in the skip case the dht component is skipped, leaving only TCP.
  const Case cases[] = {
      {"port taken by another host", {"--conflict", "TCP:40101"}, {}, {{"TCP", 40102}, {"UDP", 40102}}, "1.2.3.4",
       "Vorn Test Gateway"},
      {"mapping refused", {"--error", "AddPortMapping"}, {}, none, "1.2.3.4", "Vorn Test Gateway"},
      {"every call refused", {"--error", "all"}, {}, none, nullptr, "Vorn Test Gateway"},
      {"silent gateway", {"--silent", "all"}, {}, none, nullptr, "Vorn Test Gateway"},
      {"no description", {"--silent", "rootDesc"}, {}, none, nullptr, "No gateway found"},
      {"dht skipped", {}, {"dht"}, {{"TCP", 40101}}, "1.2.3.4", "Vorn Test Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_gateway(c.flags);
    // A one-second call timeout keeps the silent-gateway cases short.
    make(c.skip, 1.0);
    run(upnp->setup_wrapped());
    const json s = status();
    EXPECT_EQ(s["redirects"], c.redirects);
    EXPECT_EQ(s["external_ip"], c.external_ip);
    EXPECT_EQ(s["gateway"], c.gateway_name);
    // Each flag is set exactly when the matching protocol is in the redirects.
    EXPECT_EQ(s["peer_redirect_set"], c.redirects.contains("TCP"));
    EXPECT_EQ(s["dht_redirect_set"], c.redirects.contains("UDP"));
    run(upnp->stop_wrapped());
    // After stop no mapping at the gateway names our client; the conflicting mapping of another
    // host may remain.
    for (const auto& m : mappings()) EXPECT_EQ(m.find("127.0.0.1"), std::string::npos) << m;
    upnp.reset();
  }
}

// A gateway that reports an unusable external address is not believed: discovery decides.
TEST_F(UpnpComponentTest, UnusableGatewayAddressFallsBackToDiscovery) {
  // An unspecified, a private and a loopback address reported by the gateway.
  for (const char* reported : {"0.0.0.0", "10.1.2.3", "127.0.0.1"}) {
    SCOPED_TRACE(reported);
    vorn::test::FakePongServer server(io, "127.0.0.2", "8.8.8.8");
    conf.set("vornum_servers", json::array({json::array({"127.0.0.2", server.port()})}));
    start_gateway({"--external-ip", reported});
    make();
    run(upnp->setup_wrapped());
    // The gateway's answer was not used, so discovery pinged the server once.
    EXPECT_EQ(server.pings(), 1);
    const json s = status();
    EXPECT_EQ(s["external_ip"], "8.8.8.8");
    EXPECT_EQ(s["redirects"], json({{"TCP", kTcpPort}, {"UDP", kUdpPort}}));
    run(upnp->stop_wrapped());
    upnp.reset();
  }
}

// With UPnP off only discovery runs: the gateway is never asked, no loop is left running.
TEST_F(UpnpComponentTest, UpnpOffRunsOnlyDiscovery) {
  vorn::test::FakePongServer server(io, "127.0.0.2", "8.8.8.8");
  conf.set("vornum_servers", json::array({json::array({"127.0.0.2", server.port()})}));
  start_gateway();
  // Turned off after the gateway has started: it is up and reachable but must go unused.
  conf.set("use_upnp", false);
  make();
  run(upnp->setup_wrapped());
  const json s = status();
  EXPECT_EQ(s["gateway"], "No gateway found");
  EXPECT_EQ(s["redirects"], json::object());
  EXPECT_EQ(s["external_ip"], "8.8.8.8");
  EXPECT_EQ(s["dht_redirect_set"], false);
  EXPECT_EQ(s["peer_redirect_set"], false);
  // No waiter on the clock: no maintenance loop was started.
  EXPECT_EQ(clock.sleepers(), 0u);
  EXPECT_TRUE(mappings().empty());
  run(upnp->stop_wrapped());
}
