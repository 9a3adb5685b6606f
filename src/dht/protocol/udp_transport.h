#pragma once
// The protocol's transport on a real UDP socket.

#include <cstdint>
#include <memory>
#include <string>

#include "dht/protocol/transport.h"
#include "utils/async_fwd.h"

namespace vorn::dht::protocol {

class UdpTransport final : public DatagramTransport {
 public:
  // Binds (interface, port) (port 0 for any), hands the transport to protocol.connection_made()
  // and delivers every datagram received until close(). error::IOError when it cannot bind.
  static std::shared_ptr<UdpTransport> bind(const boost::asio::any_io_executor& executor, const std::string& interface,
                                            std::uint16_t port, DatagramProtocol& protocol);
  ~UdpTransport() override;

  void send_to(std::string_view data, const std::string& address, std::uint16_t port) override;
  void close() override;
  bool is_closing() const override;
  std::uint16_t local_port() const;

  struct Impl;

 private:
  explicit UdpTransport(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::dht::protocol
