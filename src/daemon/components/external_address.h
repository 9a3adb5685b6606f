#pragma once
// Finding the address the internet sees us at: first from the wallet servers' UDP status
// pong (it carries the address the ping came from), then from an IP-lookup web service.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/async_fwd.h"

namespace vorn::conf {
class Config;
}
namespace vorn::utils {
class Clock;
}

namespace vorn::daemon {

struct ExternalAddress {
  std::string address;
  // The wallet server that told us; none when the web service did.
  std::optional<std::string> host;
};

struct ExternalAddressOptions {
  std::vector<std::pair<std::string, std::uint16_t>> servers;  // wallet servers (host, port)
  std::string lookup_url;                                      // empty: no web lookup
  // Loopback addresses pass the public-address rule (nodes that talk over 127.0.0.0/8).
  bool allow_localhost = false;
  double ping_timeout = 1.0;
  double lookup_timeout = 10.0;

  // `vornum_servers`, `ip_lookup_url` and the DHT's loopback switch.
  static ExternalAddressOptions from_config(const conf::Config& conf);
};

// The first address that passes the public-address rule: each resolved server pinged in
// random order, one at a time, its pong taken only from the address and port pinged; then
// the web service (JSON `success` true, address in `data.ip`). Nothing when all fail.
// The web request runs on `pool`; waits are on `clock`.
utils::Awaitable<std::optional<ExternalAddress>> discover_external_address(ExternalAddressOptions options,
                                                                          boost::asio::thread_pool& pool,
                                                                          utils::Clock& clock);

}  // namespace vorn::daemon
