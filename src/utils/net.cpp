/*
 * Resolves host names to one IPv4 address string through a process-wide TimedCache built from
 * resolve_uncached, and tests dotted-quad strings for public reachability. resolve_uncached
 * handles localhost and IP literals directly and looks up anything else with an asio resolver
 * limited to IPv4. is_valid_public_ipv4 parses strictly into a 32-bit value with the first octet
 * highest, then checks it against CIDR blocks. The allow flags are checked before any rejection.
 */
#include "utils/net.h"

#include <array>
#include <optional>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/errors.h"
#include "utils/shared_call.h"

namespace asio = boost::asio;

namespace vorn::utils {

namespace {

constexpr double kResolveCacheSeconds = 300.0;

// ASCII case-insensitive: "LocalHost" matches, while "localhost." fails on length.
bool is_localhost_name(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() != kName.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

template <typename Protocol>
Awaitable<std::string> lookup_first_ipv4(const std::string& host, std::uint16_t port) {
  auto executor = co_await asio::this_coro::executor;
  typename Protocol::resolver resolver(executor);
  // numeric_service makes the port string be read as a number rather than a service name, and v4()
  // keeps the answers to IPv4.
  auto results = co_await resolver.async_resolve(Protocol::v4(), host, std::to_string(port),
                                                 asio::ip::resolver_base::numeric_service, asio::use_awaitable);
  if (results.empty()) throw error::RuntimeError("no IPv4 address found for " + host);
  co_return results.begin()->endpoint().address().to_string();
}

using ResolveKey = std::tuple<std::string, std::uint16_t, std::string>;

// The key is taken by value so it lives in the coroutine frame and the references bound from it
// stay valid across suspensions. The protocol is checked first, so a bad protocol throws even for
// localhost or a literal.
Awaitable<std::string> resolve_uncached(ResolveKey key) {
  const auto& [host, port, protocol] = key;
  if (protocol != "udp" && protocol != "tcp") throw error::ValueError("invalid protocol");
  if (is_localhost_name(host)) co_return "127.0.0.1";
  boost::system::error_code not_literal;
  // make_address also accepts IPv6 literals, so "::1" comes back unchanged without a lookup.
  asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return host;
  try {
    if (protocol == "udp") co_return co_await lookup_first_ipv4<asio::ip::udp>(host, port);
    co_return co_await lookup_first_ipv4<asio::ip::tcp>(host, port);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancellation stays cancellation
    throw error::RuntimeError("failed to resolve " + host + ": " + e.code().message());
  }
}

// Strict dotted quad: four decimal parts 0-255 without leading zeros.
std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    const std::size_t start = i;
    unsigned value = 0;
    // At most three digits are read per part, so "1234.0.0.0" reads 123, then finds '4' where a
    // dot is needed and fails.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    const std::size_t digits = i - start;
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
    if (++parts == 4) break;
    if (i >= text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
  // Trailing text after the fourth part, such as "1.2.3.4.", is rejected.
  if (i != text.size()) return std::nullopt;
  return address;
}

struct Block {
  std::uint32_t network;
  int prefix;
  bool contains(std::uint32_t address) const {
    // Shifting a 32-bit value by 32 is undefined, so prefix 0 uses mask 0. Prefix 12 gives
    // 0xFFF00000. network must have its host bits zero, or no address matches.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == network;
  }
};

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr Block kLoopback{ip(127, 0, 0, 0), 8};
constexpr Block kLinkLocal{ip(169, 254, 0, 0), 16};
constexpr Block kMulticast{ip(224, 0, 0, 0), 4};
constexpr Block kReserved{ip(240, 0, 0, 0), 4};
constexpr Block kCarrierGradeNat{ip(100, 64, 0, 0), 10};
constexpr Block kSixToFourRelay{ip(192, 88, 99, 0), 24};

// Not globally reachable per the IANA special-purpose registry (ipaddress.is_private).
constexpr std::array kPrivate{
    Block{ip(0, 0, 0, 0), 8},        Block{ip(10, 0, 0, 0), 8},      Block{ip(127, 0, 0, 0), 8},
    Block{ip(169, 254, 0, 0), 16},   Block{ip(172, 16, 0, 0), 12},   Block{ip(192, 0, 0, 0), 24},
    Block{ip(192, 0, 0, 170), 31},   Block{ip(192, 0, 2, 0), 24},    Block{ip(192, 168, 0, 0), 16},
    Block{ip(198, 18, 0, 0), 15},    Block{ip(198, 51, 100, 0), 24}, Block{ip(203, 0, 113, 0), 24},
    Block{ip(240, 0, 0, 0), 4},      Block{ip(255, 255, 255, 255), 32},
};
// Globally reachable anycast services inside 192.0.0.0/24.
constexpr std::array kPrivateExceptions{Block{ip(192, 0, 0, 9), 32}, Block{ip(192, 0, 0, 10), 32}};

bool is_private(std::uint32_t address) {
  for (const auto& block : kPrivateExceptions)
    if (block.contains(address)) return false;
  for (const auto& block : kPrivate)
    if (block.contains(address)) return true;
  return false;
}

}  // namespace

Awaitable<std::string> resolve_host(std::string host, std::uint16_t port, std::string protocol) {
  // Loop-owned like every cache; lives for the whole process.
  static TimedCache<ResolveKey, std::string> cache(resolve_uncached, kResolveCacheSeconds);
  return cache(ResolveKey{std::move(host), port, std::move(protocol)});
}

bool is_valid_public_ipv4(std::string_view address, bool allow_localhost, bool allow_lan) {
  const auto parsed = parse_ipv4(address);
  if (!parsed) return false;
  const std::uint32_t a = *parsed;
  if (allow_localhost && kLoopback.contains(a)) return true;
  if (allow_lan && is_private(a)) return true;
  if (a == 0 || kLinkLocal.contains(a) || kLoopback.contains(a) || kMulticast.contains(a) || kReserved.contains(a) ||
      is_private(a))
    return false;
  // Carrier-grade NAT and 6to4 relay addresses are not in kPrivate, so they stay false even with
  // allow_lan. Example: 100.64.0.1.
  return !kCarrierGradeNat.contains(a) && !kSixToFourRelay.contains(a);
}

}  // namespace vorn::utils
