/*
 * Runs the datagram protocol over an IPv4 UDP socket. bind() opens and binds the socket, starts a
 * detached receive coroutine and then hands the transport to the protocol, which gets each IPv4
 * datagram through datagram_received. The transport and the coroutine share one Impl, whose
 * protocol pointer doubles as the open flag: close() clears it and calls connection_lost once,
 * while the destructor clears it without notifying. Closing the socket cancels the pending
 * receive, which ends the coroutine.
 */
#include "dht/protocol/udp_transport.h"

#include <array>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "utils/log.h"

namespace asio = boost::asio;

namespace vorn::dht::protocol {

namespace {
// Looked up once, on first use, and shared by every later call.
const auto& logger() {
  static const auto instance = log::get("vorn.dht.transport");
  return instance;
}
}  // namespace

struct UdpTransport::Impl {
  Impl(const asio::any_io_executor& executor, DatagramProtocol& p) : socket(executor), protocol(&p) {}
  asio::ip::udp::socket socket;
  DatagramProtocol* protocol;  // null once closed
  std::uint16_t port = 0;

  void close() {
    if (!protocol) return;
    // Swapping the pointer out before notifying makes a second close(), even one made from inside
    // connection_lost, return at the first check.
    DatagramProtocol* notify = std::exchange(protocol, nullptr);
    boost::system::error_code ignored;
    // Closing the socket makes the loop's pending read finish with operation_aborted, which ends
    // the loop.
    socket.close(ignored);
    notify->connection_lost();
  }
};

namespace {
// Holds the state, not the transport, so the transport's owner decides when it closes.
asio::awaitable<void> receive_loop(std::shared_ptr<UdpTransport::Impl> impl) {
  // Largest UDP payload: any datagram fits, however large a stranger makes it.
  std::array<char, 65536> buffer;
  asio::ip::udp::endpoint source;
  while (impl->protocol) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    const std::size_t size = co_await impl->socket.async_receive_from(asio::buffer(buffer), source, token);
    // The transport may have closed while the read was waiting.
    if (!impl->protocol) break;
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) {
      // ICMP errors of earlier sends (connection refused, unreachable) surface here; they end
      // nothing.
      VLOG_DEBUG(logger(), "DHT socket receive error: {}", ec.message());
      continue;
    }
    // The protocol takes dotted IPv4 text, so any other source is dropped.
    if (!source.address().is_v4()) continue;
    impl->protocol->datagram_received(std::string(buffer.data(), size), source.address().to_v4().to_string(),
                                      source.port());
  }
}
}  // namespace

std::shared_ptr<UdpTransport> UdpTransport::bind(const asio::any_io_executor& executor, const std::string& interface,
                                                 std::uint16_t port, DatagramProtocol& protocol) {
  auto impl = std::make_shared<Impl>(executor, protocol);
  try {
    const asio::ip::udp::endpoint local(asio::ip::make_address_v4(interface), port);
    impl->socket.open(asio::ip::udp::v4());
    impl->socket.bind(local);
    // With the socket non-blocking, a send the socket cannot take at once fails with would_block
    // instead of waiting.
    impl->socket.non_blocking(true);
    // With port 0 this reads back the port the system picked.
    impl->port = impl->socket.local_endpoint().port();
  } catch (const boost::system::system_error& e) {
    throw error::IOError("cannot bind DHT socket on " + interface + ":" + std::to_string(port) + ": " + e.what());
  }
  // The constructor is private, so make_shared cannot reach it.
  auto transport = std::shared_ptr<UdpTransport>(new UdpTransport(impl));
  asio::co_spawn(executor, receive_loop(impl), asio::detached);
  protocol.connection_made(transport);
  return transport;
}

UdpTransport::~UdpTransport() {
  // Silent: the protocol that owned us is going away too.
  impl_->protocol = nullptr;
  // The receive loop keeps Impl alive through its own copy until the cancelled read returns and it
  // sees the cleared pointer.
  boost::system::error_code ignored;
  impl_->socket.close(ignored);
}

void UdpTransport::send_to(std::string_view data, const std::string& address, std::uint16_t port) {
  if (!impl_->protocol) throw SendError("socket is closed", std::make_error_code(std::errc::bad_file_descriptor));
  boost::system::error_code ec;
  const auto target = asio::ip::make_address_v4(address, ec);
  if (ec) throw SendError("invalid address " + address, std::make_error_code(std::errc::invalid_argument));
  impl_->socket.send_to(asio::buffer(data.data(), data.size()), asio::ip::udp::endpoint(target, port), 0, ec);
  // The numeric value is kept under the generic category so SendError::would_block() can compare
  // it with std::errc.
  if (ec) throw SendError(ec.message(), std::error_code(ec.value(), std::generic_category()));
}

void UdpTransport::close() { impl_->close(); }

bool UdpTransport::is_closing() const { return impl_->protocol == nullptr; }

std::uint16_t UdpTransport::local_port() const { return impl_->port; }

}  // namespace vorn::dht::protocol
