/*
 * Encodes and decodes the status ping and pong datagrams, and probes many servers at once with
 * them over one UDP socket. probe_servers turns the targets into endpoints and sends one ping to
 * each distinct endpoint. It then starts receive_pongs as a separate task, which records the first
 * valid pong from each endpoint with its latency in the shared ProbeState. The caller waits on
 * that state's event or on the timeout, then closes the socket and returns whatever replies were
 * gathered by then.
 */
#include "wallet/rpc/status_ping.h"

#include <array>
#include <map>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "error/errors.h"
#include "schema/attrs.h"
#include "utils/event.h"
#include "utils/hex.h"
#include "utils/task_group.h"
#include "wallet/rpc/session.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace vorn::wallet::rpc {

namespace {

// Reads four bytes from offset as a big-endian unsigned value, for example 00 00 01 02 gives 258;
// the caller must make sure offset + 4 lies within bytes.
std::uint32_t read_be32(std::string_view bytes, std::size_t offset) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
  return value;
}

// Appends the low `width` bytes of value, most significant first, so write_be(out, 258, 2) appends
// 01 02; any bytes above width are dropped.
void write_be(std::string& out, std::uint64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Shared by probe_servers and the receive_pongs task through a shared_ptr, so it stays alive as
// long as either of them still holds it.
struct ProbeState {
  explicit ProbeState(const asio::any_io_executor& executor) : socket(executor) {}
  udp::socket socket;
  std::map<udp::endpoint, std::size_t> targets;  // the first target of each endpoint
  // Indexed by position in the caller's target list, not by map entry; it marks targets that have
  // already replied so that repeated pongs are dropped.
  std::vector<bool> answered;
  std::vector<ProbeReply> replies;
  utils::Event all_answered;
};

Awaitable<void> receive_pongs(std::shared_ptr<ProbeState> state, utils::Clock* clock, double start) {
  std::array<char, 2048> buffer{};
  // targets has one entry per distinct endpoint, so the loop ends once every endpoint has given
  // one valid pong.
  while (state->replies.size() < state->targets.size()) {
    udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = co_await state->socket.async_receive_from(asio::buffer(buffer), from,
                                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::connection_refused) continue;  // an ICMP answer to one of the pings
    // Any other error ends the task without setting all_answered, including the abort that closing
    // the socket causes; probe_servers then ends on its timeout.
    if (ec) co_return;
    auto it = state->targets.find(from);
    // Skips datagrams from endpoints that were never pinged and repeat answers from endpoints that
    // already replied.
    if (it == state->targets.end() || state->answered[it->second]) continue;
    auto pong = Pong::decode(std::string_view(buffer.data(), n));
    // A datagram too short to be a pong does not mark its sender as answered, so a later valid
    // pong from the same endpoint still counts.
    if (!pong) continue;
    state->answered[it->second] = true;
    // Latency is measured from the moment taken just before the pings went out, so it includes
    // send time.
    state->replies.push_back(ProbeReply{it->second, *pong, clock->monotonic() - start});
  }
  // Wakes the wait in probe_servers, and only when every endpoint has answered.
  state->all_answered.set();
}

}  // namespace

std::string encode_ping(std::uint8_t protocol_version) {
  std::string out;
  out.reserve(kPingSize);
  // 4 magic bytes, 1 version byte and 64 zero bytes add up to the 69 bytes of kPingSize.
  write_be(out, static_cast<std::uint32_t>(kPingMagic), 4);
  out.push_back(static_cast<char>(protocol_version));
  out.append(64, '\0');
  return out;
}

std::uint8_t decode_ping(std::string_view datagram) {
  // The bytes are read as unsigned and cast to signed, because kPingMagic is an int32; any bytes
  // past the first 69 are ignored.
  if (datagram.size() < kPingSize || static_cast<std::int32_t>(read_be32(datagram, 0)) != kPingMagic)
    throw error::ValueError("invalid magic bytes");
  return static_cast<std::uint8_t>(datagram[4]);
}

// Layout: version at 0, flags at 1, height at 2 to 5, tip at 6 to 37, IPv4 address at 38 to 41,
// country at 42 to 43, with multi-byte fields big-endian; 1 + 1 + 4 + 32 + 4 + 2 = 44.
std::optional<Pong> Pong::decode(std::string_view datagram) {
  if (datagram.size() < kPongSize) return std::nullopt;
  Pong pong;
  pong.protocol_version = static_cast<std::uint8_t>(datagram[0]);
  // Only the lowest bit of the flags byte counts; the other seven bits are ignored.
  pong.available = (static_cast<std::uint8_t>(datagram[1]) & 1) != 0;
  pong.height = read_be32(datagram, 2);
  for (std::size_t i = 0; i < 32; ++i) pong.tip[i] = static_cast<std::uint8_t>(datagram[6 + i]);
  for (std::size_t i = 0; i < 4; ++i) pong.ip[i] = static_cast<std::uint8_t>(datagram[38 + i]);
  pong.country = static_cast<std::uint16_t>((static_cast<std::uint8_t>(datagram[42]) << 8) |
                                            static_cast<std::uint8_t>(datagram[43]));
  return pong;
}

// Writes the fields in the same order and widths that decode reads them, 44 bytes in all, with the
// flags byte 1 or 0.
std::string Pong::encode() const {
  std::string out;
  out.reserve(kPongSize);
  out.push_back(static_cast<char>(protocol_version));
  out.push_back(available ? 1 : 0);
  write_be(out, height, 4);
  out.append(reinterpret_cast<const char*>(tip.data()), tip.size());
  out.append(reinterpret_cast<const char*>(ip.data()), ip.size());
  write_be(out, country, 2);
  return out;
}

std::string Pong::tip_hex() const {
  std::array<std::uint8_t, 32> reversed;
  for (std::size_t i = 0; i < 32; ++i) reversed[i] = tip[31 - i];
  return utils::hex_encode(reversed);
}

std::string Pong::ip_address() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<std::string> Pong::country_name() const {
  try {
    return schema::country_int_to_str(country);
  } catch (const error::ValueError&) {
    return std::nullopt;
  }
}

Awaitable<std::vector<ProbeReply>> probe_servers(std::vector<ProbeTarget> targets, double timeout,
                                                 utils::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<ProbeState>(executor);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address_v4(targets[i].address, ec);
    // Addresses that are not IPv4 are skipped, so their indices never appear in the replies.
    if (ec) continue;
    state->targets.emplace(udp::endpoint(address, targets[i].port), i);
  }
  // Returns early, without opening a socket, when no target parsed.
  if (state->targets.empty()) co_return std::vector<ProbeReply>{};
  // Sized by the full target list rather than the map, because replies use indices into the
  // caller's list.
  state->answered.assign(targets.size(), false);
  state->socket.open(udp::v4());
  const std::string ping = encode_ping();
  const double start = clock.monotonic();
  for (const auto& [endpoint, index] : state->targets) {
    boost::system::error_code ignored;  // an unreachable target simply never answers
    // Send errors are ignored; such a target just stays unanswered until the timeout.
    state->socket.send_to(asio::buffer(ping), endpoint, 0, ignored);
  }
  utils::TaskGroup receiver(executor);
  receiver.spawn(receive_pongs(state, &clock, start));
  // Returns once all_answered is set or `timeout` seconds of `clock` have passed, whichever comes
  // first.
  co_await wait_for(state->all_answered, clock, timeout);
  boost::system::error_code ignored;
  // Closing the socket aborts the pending receive, so receive_pongs stops adding replies; a close
  // error is ignored.
  state->socket.close(ignored);
  co_return state->replies;
}

}  // namespace vorn::wallet::rpc
