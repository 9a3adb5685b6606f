#pragma once
// A thin layer over libminiupnpc: find an internet gateway, ask its external address, add,
// list and delete port mappings. miniupnpc blocks, so every call runs on a worker pool and
// the loop waits for it no longer than the client's time bound (an abandoned call finishes
// on its worker, bounded by the library's own socket time-outs).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error/errors.h"
#include "utils/async_fwd.h"

namespace vorn::daemon {

// A gateway that answered with an error, or could not be reached or found.
class UpnpError : public error::RuntimeError {
 public:
  explicit UpnpError(std::string message) : Error(message), RuntimeError(message) {}
  std::string_view name() const noexcept override { return "UpnpError"; }
};

struct UpnpMapping {
  std::string protocol;  // "TCP" or "UDP"
  std::uint16_t external_port = 0;
  std::string lan_address;
  std::uint16_t internal_port = 0;
  std::string description;
  bool operator==(const UpnpMapping&) const = default;
};

// A discovered gateway: its control addresses, our address on its LAN and its
// manufacturer text. Immutable once built, so workers may share it.
class UpnpGateway;

// The library's version text ("2.2.4").
std::string miniupnpc_version();

class UpnpClient {
 public:
  // pool: where the blocking calls run; call_timeout: seconds the loop waits for one call.
  explicit UpnpClient(boost::asio::thread_pool& pool, double call_timeout = 10.0);

  // SSDP discovery on the local network, or, when root_description_url is not empty, the
  // gateway described there. Throws UpnpError when none is found.
  utils::Awaitable<std::shared_ptr<const UpnpGateway>> discover(std::string root_description_url = {});
  // The gateway's external address as it reports it (may be "0.0.0.0"). Throws UpnpError.
  utils::Awaitable<std::string> external_ip(std::shared_ptr<const UpnpGateway> gateway);
  // Maps the first free external port from `wanted_external_port` upwards (a port mapped
  // to another host is passed over; one already mapped to us for this internal port is
  // taken again) to our LAN address and `internal_port`; returns the external port.
  utils::Awaitable<std::uint16_t> add_port_mapping(std::shared_ptr<const UpnpGateway> gateway,
                                                   std::uint16_t wanted_external_port, std::uint16_t internal_port,
                                                   std::string protocol, std::string description);
  utils::Awaitable<std::vector<UpnpMapping>> list_mappings(std::shared_ptr<const UpnpGateway> gateway);
  utils::Awaitable<void> delete_port_mapping(std::shared_ptr<const UpnpGateway> gateway, std::uint16_t external_port,
                                             std::string protocol);

  static const std::string& manufacturer(const UpnpGateway& gateway);
  static const std::string& lan_address(const UpnpGateway& gateway);

 private:
  boost::asio::thread_pool& pool_;
  double call_timeout_;
};

}  // namespace vorn::daemon
