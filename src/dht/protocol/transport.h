#pragma once
// The datagram endpoint under the protocol, so the same protocol runs on a UDP socket or on an
// in-memory network in virtual time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "error/errors.h"

namespace vorn::dht::protocol {

// A datagram that the socket would not take.
class SendError : public error::IOError {
 public:
  SendError(std::string message, std::error_code code) : Error(message), IOError(message), code_(code) {}
  std::string_view name() const noexcept override { return "OSError"; }
  const std::error_code& code() const noexcept { return code_; }
  bool would_block() const noexcept {
    return code_ == std::errc::operation_would_block || code_ == std::errc::resource_unavailable_try_again;
  }

 private:
  std::error_code code_;
};

class DatagramTransport {
 public:
  virtual ~DatagramTransport() = default;
  // Sends one datagram to an IPv4 address; SendError when the socket refuses it.
  virtual void send_to(std::string_view data, const std::string& address, std::uint16_t port) = 0;
  // Stops delivery and tells the protocol (connection_lost) once.
  virtual void close() = 0;
  virtual bool is_closing() const = 0;
};

// What a transport delivers to. Calls come from the loop, one datagram at a time.
class DatagramProtocol {
 public:
  virtual ~DatagramProtocol() = default;
  // The transport is ready; the protocol keeps it to send with.
  virtual void connection_made(std::shared_ptr<DatagramTransport> transport) = 0;
  virtual void datagram_received(std::string data, std::string address, std::uint16_t port) = 0;
  // The transport closed (by close() or a socket failure); it sends nothing afterwards.
  virtual void connection_lost() = 0;
};

}  // namespace vorn::dht::protocol
