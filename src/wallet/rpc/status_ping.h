#pragma once
// The UDP status ping of wallet servers: a 69-byte ping, answered by a 44-byte pong that
// tells whether the server takes connections, its height and tip, its country, and the
// address it saw the ping come from. The client probes every candidate server at once
// and takes the answers in arrival order, fastest first; the same ping also tells the
// service its external address.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/async_fwd.h"
#include "utils/clock.h"

namespace vorn::wallet::rpc {

inline constexpr std::int32_t kPingMagic = 1446058291;  // 56 31 19 33
inline constexpr std::uint8_t kPingProtocolVersion = 1;
inline constexpr std::size_t kPingSize = 69;
inline constexpr std::size_t kPongSize = 44;

// Magic, protocol version, 64 zero bytes.
std::string encode_ping(std::uint8_t protocol_version = kPingProtocolVersion);
// The protocol version of a ping. error::ValueError("invalid magic bytes") for a datagram
// shorter than a ping or without the magic.
std::uint8_t decode_ping(std::string_view datagram);

struct Pong {
  std::uint8_t protocol_version = kPingProtocolVersion;
  bool available = false;
  std::uint32_t height = 0;
  std::array<std::uint8_t, 32> tip{};  // internal byte order
  std::array<std::uint8_t, 4> ip{};    // the address the ping came from, as the server saw it
  std::uint16_t country = 0;           // a claim-metadata country value

  // Reads the first 44 bytes; nothing from a shorter datagram.
  static std::optional<Pong> decode(std::string_view datagram);
  std::string encode() const;

  std::string tip_hex() const;     // display order (bytes reversed)
  std::string ip_address() const;  // dotted quad
  // The country's code ("US"); nothing for a value the metadata does not define.
  std::optional<std::string> country_name() const;
};

// Where a probe goes: an IPv4 address and a port.
struct ProbeTarget {
  std::string address;
  std::uint16_t port = 0;
};

struct ProbeReply {
  std::size_t target = 0;  // index into the targets
  Pong pong;
  double latency = 0;      // seconds from sending the pings
};

// Sends one ping to every target at once from a fresh UDP socket and gathers the pongs,
// in arrival order, until each target has answered or `timeout` seconds of `clock` have
// passed. Datagrams from elsewhere, repeated answers and short datagrams are ignored;
// targets that are not IPv4 addresses are skipped. Cancellable.
utils::Awaitable<std::vector<ProbeReply>> probe_servers(std::vector<ProbeTarget> targets, double timeout,
                                                        utils::Clock& clock);

}  // namespace vorn::wallet::rpc
