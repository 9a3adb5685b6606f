#pragma once
// Port redirects on the internet gateway (UPnP) and our external address, which the DHT
// and the blob server advertise. A maintenance pass every 360 s re-creates lost redirects
// and follows changes of the external address.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/component.h"
#include "daemon/components/upnp_client.h"

namespace vorn::utils {
class Clock;
class TaskGroup;
}  // namespace vorn::utils

namespace vorn::daemon {

class UPnPComponent : public Component {
 public:
  static constexpr const char* kName = "upnp";
  static constexpr double kMaintenanceInterval = 360.0;

  // clock: drives the maintenance interval (tests move it by hand); the real clock otherwise.
  // call_timeout: seconds allowed to each gateway call.
  explicit UPnPComponent(ComponentManager& manager, utils::Clock* clock = nullptr, double call_timeout = 10.0);
  ~UPnPComponent() override;

  boost::asio::awaitable<void> start() override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<json> get_status() override;

  // The address the internet sees us at, once known.
  const std::optional<std::string>& external_ip() const { return external_ip_; }
  // "TCP" (blob server) and "UDP" (DHT) to the external port mapped on the gateway; a
  // protocol without a redirect is absent (advertise the internal port then).
  const std::map<std::string, std::uint16_t>& upnp_redirects() const { return redirects_; }
  // Called on the loop with each address a maintenance pass stores (the DHT passes it on
  // to its protocol). Replaces any earlier listener; an empty function removes it.
  void set_external_ip_listener(std::function<void(const std::string&)> listener) {
    external_ip_listener_ = std::move(listener);
  }

  // One maintenance pass (what the loop runs every interval).
  boost::asio::awaitable<void> maintain();

 private:
  boost::asio::awaitable<void> maintenance_loop();
  // External address discovery; stores nothing.
  boost::asio::awaitable<std::optional<std::pair<std::string, std::optional<std::string>>>> discover_address();
  boost::asio::awaitable<std::optional<std::uint16_t>> map_port(std::uint16_t internal, const std::string& protocol,
                                                                const std::string& description);
  bool skipped(const std::string& name) const;
  std::string redirects_text() const;

  std::uint16_t internal_tcp_port_;
  std::uint16_t internal_udp_port_;
  bool use_upnp_;
  std::string root_description_url_;
  utils::Clock& clock_;
  std::unique_ptr<boost::asio::thread_pool> pool_;
  UpnpClient client_;
  std::shared_ptr<const UpnpGateway> gateway_;
  std::map<std::string, std::uint16_t> redirects_;
  std::optional<std::string> external_ip_;
  std::function<void(const std::string&)> external_ip_listener_;
  std::unique_ptr<utils::TaskGroup> tasks_;
};

}  // namespace vorn::daemon
