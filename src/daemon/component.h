#pragma once
// Service components: each builds, starts and stops one subsystem; the manager
// orders them into stages by their dependencies.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace vorn::conf {
class Config;
}

namespace vorn::daemon {

using json = nlohmann::json;
class ComponentManager;
class AnalyticsManager;

// A component failure the service cannot run with (its database cannot be opened, a port of
// its cannot be bound): it ends start-up instead of leaving one component down.
class FatalStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Component {
 public:
  Component(std::string name, std::vector<std::string> depends_on, ComponentManager& manager);
  virtual ~Component() = default;
  Component(const Component&) = delete;
  Component& operator=(const Component&) = delete;

  const std::string& component_name() const { return name_; }
  const std::vector<std::string>& depends_on() const { return depends_on_; }
  bool running() const { return running_; }
  ComponentManager& component_manager() const { return manager_; }
  conf::Config& conf() const;

  // Status map for `status`, or null to report nothing.
  virtual boost::asio::awaitable<json> get_status();
  virtual boost::asio::awaitable<void> start() = 0;
  virtual boost::asio::awaitable<void> stop() = 0;
  // True once the object this component provides has been built.
  virtual bool has_component() const { return running_; }

  // start/stop with the running flag, logging and cancellation handling.
  boost::asio::awaitable<void> setup_wrapped();
  boost::asio::awaitable<void> stop_wrapped();

 private:
  std::string name_;
  std::vector<std::string> depends_on_;
  ComponentManager& manager_;
  bool running_ = false;
};

using ComponentFactory = std::function<std::unique_ptr<Component>(ComponentManager&)>;

// A named test applied to one component, that commands can require.
struct RequiredCondition {
  std::string name;
  std::string component;
  std::string message;
  std::function<bool(Component&)> test;
};

class ComponentManager {
 public:
  // `defaults`: the service's component classes by name; `replacements` take the place of
  // defaults of the same name (a replacement with no default is an error).
  ComponentManager(conf::Config& conf, AnalyticsManager* analytics, std::vector<std::string> skip_components,
                   std::map<std::string, ComponentFactory> defaults,
                   std::map<std::string, ComponentFactory> replacements = {});
  ~ComponentManager();

  conf::Config& conf() const { return conf_; }
  AnalyticsManager* analytics_manager() const { return analytics_; }
  const std::vector<std::string>& skip_components() const { return skip_; }

  std::vector<std::vector<Component*>> sort_components(bool reverse = false) const;
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();
  bool started() const { return started_; }

  bool all_components_running(const std::vector<std::string>& names) const;
  std::map<std::string, bool> get_components_status() const;
  Component& get_actual_component(std::string_view name) const;
  Component* find_component(std::string_view name) const;  // null when absent
  bool has_component(std::string_view name) const { return find_component(name) != nullptr; }
  // The component of that class, or null when absent or of another type.
  template <class C>
  C* get(std::string_view name) const {
    return dynamic_cast<C*>(find_component(name));
  }
  const std::vector<std::unique_ptr<Component>>& components() const { return components_; }

  // (result, message): message empty when true; a failing test counts as false.
  std::pair<bool, std::string> evaluate_condition(std::string_view name) const;
  static void register_condition(RequiredCondition condition);

 private:
  conf::Config& conf_;
  AnalyticsManager* analytics_;
  std::vector<std::string> skip_;
  std::vector<std::unique_ptr<Component>> components_;
  bool started_ = false;
};

}  // namespace vorn::daemon
