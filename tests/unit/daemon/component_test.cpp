/*
 * Tests ComponentManager with fake components that log their start and stop to a shared Journal.
 * Each test builds a manager from a config, a skip list, factories keyed by name and optional
 * replacement factories, then checks the dependency stages from sort_components, concurrent start
 * within a stage, reverse-order stop, failure handling and named conditions. Asynchronous calls
 * run on one io_context through run, which blocks until the coroutine finishes and rethrows its
 * exception.
 */
#include "daemon/component.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "conf/config.h"
#include "error/errors.h"

namespace asio = boost::asio;
using namespace vorn::daemon;

namespace {

// Records start and stop order; can be told to fail or to take a while.
struct Journal {
  std::vector<std::string> events;
  // concurrent counts starts in progress; most_concurrent keeps its peak.
  int concurrent = 0, most_concurrent = 0;
};

class FakeComponent : public Component {
 public:
  FakeComponent(std::string name, std::vector<std::string> deps, ComponentManager& m, Journal& j, bool fail = false)
      : Component(std::move(name), std::move(deps), m), journal_(j), fail_(fail) {}
  asio::awaitable<void> start() override {
    // The 5 ms timer keeps each start in progress long enough for its stage peers to overlap with
    // it, which most_concurrent then records.
    journal_.most_concurrent = std::max(journal_.most_concurrent, ++journal_.concurrent);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer t(executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
    --journal_.concurrent;
    // A failing component throws after the wait, so it is counted as concurrent but never logs a
    // start.
    if (fail_) throw std::runtime_error("boom");
    journal_.events.push_back("start " + component_name());
  }
  asio::awaitable<void> stop() override {
    journal_.events.push_back("stop " + component_name());
    co_return;
  }
  asio::awaitable<json> get_status() override { co_return json{{"name", component_name()}}; }

 private:
  Journal& journal_;
  bool fail_;
};

struct ComponentManagerTest : ::testing::Test {
  vorn::conf::Config conf;
  Journal journal;
  asio::io_context io;

  ComponentFactory fake(std::string name, std::vector<std::string> deps, bool fail = false) {
    // The factory captures name, deps and fail by value and reaches the fixture's journal through
    // this.
    return [this, name, deps, fail](ComponentManager& m) {
      return std::make_unique<FakeComponent>(name, deps, m, journal, fail);
    };
  }
  void run(asio::awaitable<void> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    // restart lets the same io_context run again for a later call, such as stop after start.
    io.restart();
    // get rethrows any exception the task ended with.
    f.get();
  }
};

std::vector<std::vector<std::string>> names(const std::vector<std::vector<Component*>>& stages) {
  std::vector<std::vector<std::string>> out;
  for (const auto& s : stages) {
    out.emplace_back();
    for (auto* c : s) out.back().push_back(c->component_name());
  }
  return out;
}

}  // namespace

TEST_F(ComponentManagerTest, StagesFollowDependencies) {
  ComponentManager m(conf, nullptr, {},
                     {{"a", fake("a", {})}, {"b", fake("b", {"a"})}, {"c", fake("c", {"a", "b"})}, {"a2", fake("a2", {})}});
  using V = std::vector<std::vector<std::string>>;
  // a and a2 have no dependencies and share the first stage; b needs a, and c needs b, so each
  // gets its own later stage. The reversed sort is the stop order.
  EXPECT_EQ(names(m.sort_components()), (V{{"a", "a2"}, {"b"}, {"c"}}));
  EXPECT_EQ(names(m.sort_components(true)), (V{{"c"}, {"b"}, {"a", "a2"}}));
}

TEST_F(ComponentManagerTest, DependencyOnSkippedComponentFailsSorting) {
  // The third argument skips d, so c, which needs it, cannot be placed and is the only component
  // named in the error.
  ComponentManager m(conf, nullptr, {"d"},
                     {{"a", fake("a", {})}, {"b", fake("b", {"a"})}, {"c", fake("c", {"a", "b", "d"})}, {"d", fake("d", {})}});
  try {
    m.sort_components();
    FAIL();
  } catch (const vorn::error::ComponentStartConditionNotMetError& e) {
    EXPECT_EQ(e.components, std::vector<std::string>{"c"});
  }
  // A skipped component is not part of the manager, so asking about it is a KeyError.
  EXPECT_THROW(m.all_components_running({"d"}), vorn::error::KeyError);
  EXPECT_FALSE(m.has_component("d"));
}

TEST_F(ComponentManagerTest, StartsStagesConcurrentlyAndStopsInReverse) {
  ComponentManager m(conf, nullptr, {},
                     {{"a", fake("a", {})}, {"a2", fake("a2", {})}, {"b", fake("b", {"a", "a2"})}, {"bad", fake("bad", {}, true)}});
  run(m.start());
  EXPECT_TRUE(m.started());
  // a, a2 and bad all have no dependencies, so their three starts overlap.
  EXPECT_EQ(journal.most_concurrent, 3);  // the whole first stage at once
  EXPECT_TRUE(m.all_components_running({"a", "b"}));
  EXPECT_FALSE(m.all_components_running({"bad"}));  // a failed start leaves it stopped, the rest go on
  EXPECT_EQ(m.get_components_status(), (std::map<std::string, bool>{{"a", true}, {"a2", true}, {"b", true}, {"bad", false}}));
  run(m.stop());
  // Stop runs b's stage before a's, keeps a before a2 within a stage, and logs no stop for bad,
  // whose start failed.
  EXPECT_EQ(journal.events, (std::vector<std::string>{"start a", "start a2", "start b", "stop b", "stop a", "stop a2"}));
  EXPECT_FALSE(m.all_components_running({"a"}));
}

TEST_F(ComponentManagerTest, ReplacementsAndConditions) {
  // A replacement must name a component that exists.
  EXPECT_THROW(ComponentManager(conf, nullptr, {}, {{"a", fake("a", {})}}, {{"zz", fake("zz", {})}}),
               std::invalid_argument);
  ComponentManager m(conf, nullptr, {}, {{"a", fake("a", {})}}, {{"a", fake("a", {}, true)}});
  run(m.start());
  // The replacement factory, which fails, is used in place of the original a.
  EXPECT_FALSE(m.get_actual_component("a").running());  // the replacement ran, and it fails
  EXPECT_THROW(m.get_actual_component("nope"), vorn::error::KeyError);

  // Conditions are registered on the class, not on one manager, and a second registration of the
  // same name throws.
  ComponentManager::register_condition(
      {"a_running", "a", "a is not running", [](Component& c) { return c.running(); }});
  ComponentManager::register_condition({"throws", "a", "no", [](Component&) -> bool { throw std::runtime_error("x"); }});
  EXPECT_THROW(ComponentManager::register_condition({"a_running", "a", "", nullptr}), std::logic_error);
  EXPECT_EQ(m.evaluate_condition("a_running"), (std::pair<bool, std::string>{false, "a is not running"}));
  // A predicate that throws counts as unmet and reports the condition's message.
  EXPECT_EQ(m.evaluate_condition("throws"), (std::pair<bool, std::string>{false, "no"}));
  EXPECT_THROW(m.evaluate_condition("unregistered"), std::logic_error);
}
