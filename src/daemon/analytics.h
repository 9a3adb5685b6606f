#pragma once
// Usage events the service reports when usage sharing is on. The real manager comes
// later; until then the service runs with one that sends nothing.

#include <string>

namespace vorn::daemon {

class AnalyticsManager {
 public:
  virtual ~AnalyticsManager() = default;
  virtual bool is_started() const = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual void send_server_startup() = 0;
  virtual void send_server_startup_success() = 0;
  virtual void send_server_startup_error(const std::string& message) = 0;
};

class NullAnalyticsManager final : public AnalyticsManager {
 public:
  bool is_started() const override { return started_; }
  void start() override { started_ = true; }
  void stop() override { started_ = false; }
  void send_server_startup() override {}
  void send_server_startup_success() override {}
  void send_server_startup_error(const std::string&) override {}

 private:
  bool started_ = false;
};

}  // namespace vorn::daemon
