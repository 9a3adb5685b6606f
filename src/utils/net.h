#pragma once
// Address helpers: host lookup and the public-address test.

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/async_fwd.h"

namespace vorn::utils {

// The IPv4 address to use for host. protocol is "udp" or "tcp" (else
// error::ValueError("invalid protocol")); "localhost" in any case gives
// "127.0.0.1"; an IP literal comes back as given; anything else is looked up,
// IPv4 only, with the protocol's socket type, and the first answer wins. Answers
// are kept 300 s. A failed lookup throws error::RuntimeError.
Awaitable<std::string> resolve_host(std::string host, std::uint16_t port, std::string protocol);

// True for a dotted-quad IPv4 address that is reachable on the internet: not
// unspecified, link-local, loopback, multicast, reserved, private (the IANA
// special-purpose blocks, as Python's ipaddress counts them), carrier-grade NAT
// (100.64.0.0/10) or 6to4 relay (192.88.99.0/24). allow_localhost accepts loopback
// and allow_lan accepts any private address outright. Anything else is false.
bool is_valid_public_ipv4(std::string_view address, bool allow_localhost = false, bool allow_lan = false);

}  // namespace vorn::utils
