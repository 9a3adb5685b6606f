#pragma once
// The running service: settings, components, identifiers and the three HTTP listeners.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json_fwd.hpp>

namespace boost::asio {
class thread_pool;
}

namespace vorn::conf {
class Config;
}

namespace vorn::utils {
class AsyncLock;
}

namespace vorn::daemon {

class AnalyticsManager;
class ComponentManager;
class Component;
using ComponentFactory = std::function<std::unique_ptr<Component>(ComponentManager&)>;
class MediaAnalyzer;
class CommandTable;

// A listener that could not be bound; the process must end with a failure status.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct DaemonParts {
  std::unique_ptr<ComponentManager> component_manager;  // built from the settings when null
  std::map<std::string, ComponentFactory> component_classes;  // what a manager built here runs
  std::unique_ptr<AnalyticsManager> analytics;          // one that sends nothing when null
  std::unique_ptr<MediaAnalyzer> media_analyzer;        // none when null
  const CommandTable* commands = nullptr;               // the service's own table when null
};

class Daemon {
 public:
  Daemon(conf::Config& conf, boost::asio::io_context& io);
  // Callers passing parts include the headers of the parts they give.
  Daemon(conf::Config& conf, boost::asio::io_context& io, DaemonParts parts);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Binds the listeners (StartupError when one cannot be bound), then starts the components.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

  // The graceful-exit signal: raised by the `stop` command, handled by whoever runs the loop.
  void set_exit_handler(std::function<void()> handler);
  void request_exit();

  conf::Config& conf() const { return conf_; }
  boost::asio::io_context& io() const { return io_; }
  ComponentManager& component_manager() const { return *component_manager_; }
  AnalyticsManager& analytics_manager() const { return *analytics_; }
  MediaAnalyzer& media_analyzer() const { return *media_analyzer_; }
  const CommandTable& commands() const;

  const nlohmann::json& platform_info() const;
  const std::string& installation_id();
  const std::string& session_id() const { return session_id_; }

  // Bound ports, 0 before binding (useful when a port of 0 asked for a free one).
  std::uint16_t api_port() const;
  std::uint16_t streaming_port() const;
  std::uint16_t metrics_port() const;

  // A worker thread for the blocking file work of commands, started on first use.
  boost::asio::thread_pool& file_worker();
  // Held by a settings change from its first assignment until its file is written, so that
  // changes reach the file in the order they were made and a failed write undoes only its own.
  utils::AsyncLock& settings_lock();

  // The JSON-RPC path from a request body to the response bytes, without HTTP.
  // Throws std::invalid_argument for a body that is not a JSON object.
  boost::asio::awaitable<std::string> handle_rpc_body(std::string body);

 private:
  struct Impl;
  conf::Config& conf_;
  boost::asio::io_context& io_;
  std::unique_ptr<AnalyticsManager> analytics_;
  std::unique_ptr<MediaAnalyzer> media_analyzer_;
  const CommandTable* commands_;
  std::unique_ptr<ComponentManager> component_manager_;
  std::string session_id_;
  std::optional<std::string> installation_id_;
  std::unique_ptr<Impl> impl_;
};


}  // namespace vorn::daemon
