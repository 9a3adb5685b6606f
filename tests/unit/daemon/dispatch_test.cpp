// The JSON-RPC path through a real Daemon with a table of test commands.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "daemon/analytics.h"
#include "daemon/api_handler.h"
#include "daemon/api_command.h"
#include "daemon/component.h"
#include "daemon/daemon.h"
#include "daemon/media_analyzer.h"
#include "error/errors.h"
#include "utils/metrics.h"

namespace asio = boost::asio;
using namespace vorn::daemon;

namespace {

// Start and stop do nothing, so starting the manager only marks these components as running.
class IdleComponent : public Component {
 public:
  using Component::Component;
  asio::awaitable<void> start() override { co_return; }
  asio::awaitable<void> stop() override { co_return; }
};

CommandTable test_table() {
  CommandTable t;
  t.add_group({"wallet", "Wallets."});
  t.add_group({"channel", "Channels."});
  t.add({.name = "channel_create",
         .params = {{.name = "name", .required = true}},
         .handler = [](Daemon&, const CallArgs& a) -> asio::awaitable<json> { co_return "created " + *a.string("name"); }});
  // No handler of its own: the call is served by channel_create with the same parameters.
  t.add({.name = "channel_new", .params = {{.name = "name", .required = true}}, .replaced_by = "channel_create"});
  t.add({.name = "wallet_status",
         .required_components = {"wallet", "file_manager"},
         .handler = [](Daemon&, const CallArgs&) -> asio::awaitable<json> { co_return true; }});
  // Requires a component no factory provides.
  t.add({.name = "wallet_gone",
         .required_components = {"missing"},
         .handler = [](Daemon&, const CallArgs&) -> asio::awaitable<json> { co_return true; }});
  // wallet_id is positional and data is secret; failures echo the call's arguments, so the masking
  // rules show up there.
  t.add({.name = "wallet_add",
         .params = {{.name = "wallet_id", .positional = true}, {.name = "password"}, {.name = "data", .secret = true}},
         .handler = [](Daemon&, const CallArgs& a) -> asio::awaitable<json> {
           // Always fails, so the error path and its data can be checked.
           throw vorn::error::WalletNotFoundError("/w/" + a.string("wallet_id").value_or(""));
           co_return nullptr;
         }});
  // Stays in flight for 30 seconds unless cancelled first.
  t.add({.name = "wallet_wait",
         .handler = [](Daemon& d, const CallArgs&) -> asio::awaitable<json> {
           asio::steady_timer timer(d.io(), std::chrono::seconds(30));
           co_await timer.async_wait(asio::use_awaitable);
           co_return nullptr;
         }});
  return t;
}

struct DispatchTest : ::testing::Test {
  // The process id keeps parallel test processes out of each other's folders.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vorn-dispatch-" + std::to_string(::getpid()));
  vorn::conf::Config conf{json{{"data_dir", dir.string()}, {"wallet_dir", dir.string()}, {"download_dir", dir.string()}}};
  CommandTable table = test_table();
  asio::io_context io;
  std::unique_ptr<Daemon> daemon;
  asio::cancellation_signal stop_signal;

  void SetUp() override {
    std::filesystem::create_directories(dir);
    // file_manager lists wallet among its dependencies; neither is started until a test starts the
    // manager.
    auto manager = std::make_unique<ComponentManager>(
        conf, nullptr, std::vector<std::string>{},
        std::map<std::string, ComponentFactory>{
            {"wallet", [](ComponentManager& m) { return std::make_unique<IdleComponent>("wallet", std::vector<std::string>{}, m); }},
            {"file_manager",
             [](ComponentManager& m) { return std::make_unique<IdleComponent>("file_manager", std::vector<std::string>{"wallet"}, m); }}});
    daemon = std::make_unique<Daemon>(conf, io, DaemonParts{.component_manager = std::move(manager), .commands = &table});
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  json call(const json& request) {
    // run drains all work; restart lets a later call run the loop again.
    auto f = asio::co_spawn(io, daemon->handle_rpc_body(request.dump()), asio::use_future);
    io.run();
    io.restart();
    return json::parse(f.get());
  }
};

}  // namespace

TEST_F(DispatchTest, DeprecatedCommandRunsItsReplacement) {
  EXPECT_EQ(call({{"method", "channel_new"}, {"params", {{"name", "@x"}}}})["result"], "created @x");
}

TEST_F(DispatchTest, GateNamesComponentsNotYetStarted) {
  json error = call({{"method", "wallet_status"}})["error"];
  // A component that exists but has not started gives this code and names every missing component;
  // an unknown component gives its own message.
  EXPECT_EQ(error["code"], -32500);
  EXPECT_EQ(error["message"], R"(the following required components have not yet started: ["wallet", "file_manager"])");
  EXPECT_EQ(error["data"]["name"], "ComponentsNotStartedError");
  EXPECT_EQ(call({{"method", "wallet_gone"}})["error"]["message"], "missing is not a known Component");

  auto f = asio::co_spawn(io, daemon->component_manager().start(), asio::use_future);
  io.run();
  io.restart();
  f.get();
  EXPECT_EQ(call({{"method", "wallet_status"}})["result"], true);
}

TEST_F(DispatchTest, FailureDataNamesTheErrorAndMasksSecrets) {
  // Params as a pair: the positional arguments, then the keyword arguments.
  json error = call({{"method", "wallet_add"},
                     {"params", json::array({json::array({"main", "hunter2"}), {{"data", "{\"accounts\": []}"}}})}})["error"];
  EXPECT_EQ(error["message"], "Wallet not found at /w/main.");
  EXPECT_EQ(error["data"]["name"], "WalletNotFoundError");
  EXPECT_EQ(error["data"]["command"], "wallet_add");
  // Masks keep the length of the value: the 16-character data value becomes 16 stars, and the
  // second positional argument is masked too.
  EXPECT_EQ(error["data"]["args"], json::parse(R"(["main", "*******"])"));
  EXPECT_EQ(error["data"]["kwargs"], json::parse(R"({"data": "****************"})"));
}

TEST_F(DispatchTest, StopCancelsRequestsInFlight) {
  bool cancelled = false;
  asio::co_spawn(io, daemon->handle_rpc_body(R"({"method": "wallet_wait"})"),
                 asio::bind_cancellation_slot(stop_signal.slot(), [&](std::exception_ptr e, std::string) {
                   cancelled = e != nullptr;
                 }));
  // poll runs only ready handlers, so the request gets to its timer wait before the cancel is
  // emitted.
  io.poll();
  stop_signal.emit(asio::cancellation_type::all);
  io.run();
  EXPECT_TRUE(cancelled);
  // The counter lives in process-wide metrics and is labelled by method, so the expected 1 counts
  // every cancelled wallet_wait in this process.
  EXPECT_NE(vorn::utils::metrics_text().find(R"(daemon_api_cancelled_request_count_total{method="wallet_wait"} 1)"),
            std::string::npos);
}

TEST(HostCheck, LoopbackConfiguredAndListedHostsPass) {
  struct Case {
    const char* host;
    const char* configured;
    std::vector<std::string> allowed;
    bool passes;
  };
  for (const auto& c : std::vector<Case>{
           {"localhost:5279", "localhost", {}, true},
           {"LOCALHOST.", "localhost", {}, true},
           {"127.0.0.1:5279", "localhost", {}, true},
           {"127.8.9.10", "localhost", {}, true},
           {"[::1]:5279", "localhost", {}, true},
           {"[::ffff:127.0.0.1]:5279", "localhost", {}, true},
           {"", "localhost", {}, true},
           {"evil.example:5279", "localhost", {}, false},
           {"evil.example", "localhost", {"other.example"}, false},
           {"Evil.Example:5279", "localhost", {"evil.example"}, true},
           {"evil.example", "localhost", {"*"}, true},
           {"192.168.1.5:5279", "0.0.0.0", {}, false},
           {"192.168.1.5:5279", "192.168.1.5", {}, true},
           {"[fe80::1]:5279", "[fe80::1]", {}, true},
           {"localhost.evil.example", "localhost", {}, false},
           {"127.0.0.1.evil.example", "localhost", {}, false},
           {"0.0.0.0:5279", "localhost", {}, false},
       }) {
    EXPECT_EQ(host_is_allowed(c.host, c.configured, c.allowed), c.passes) << c.host << " / " << c.configured;
  }
}
