#pragma once
// Failures of the DHT. Remote input that fails a check is a ValueError (or a DecodeError for
// bytes that are not bencoding); these classes name what the protocol itself reports.

#include <string>
#include <string_view>

#include "error/errors.h"

namespace vorn::dht {

class BaseKademliaException : public virtual error::Error {
 public:
  explicit BaseKademliaException(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "BaseKademliaException"; }

 protected:
  BaseKademliaException() = default;
};

#define VORN_DHT_ERROR(Name, Base)                                       \
  class Name : public Base {                                             \
   public:                                                               \
    explicit Name(std::string message) : Error(std::move(message)) {}    \
    std::string_view name() const noexcept override { return #Name; }    \
  };

// Bytes that are not a bencoded value of the accepted shape.
VORN_DHT_ERROR(DecodeError, BaseKademliaException)
VORN_DHT_ERROR(BucketFull, BaseKademliaException)
// An error datagram from the peer, or a response that cannot be accepted.
VORN_DHT_ERROR(RemoteException, BaseKademliaException)
// No open socket to send with.
VORN_DHT_ERROR(TransportNotConnected, BaseKademliaException)
#undef VORN_DHT_ERROR

// A request that got no answer within the protocol's time-out.
using TimeoutError = error::TimeoutError;

// A value of a kind that cannot be encoded. Also a ValueError: callers treat the two alike.
class TypeError : public error::ValueError {
 public:
  explicit TypeError(std::string message) : Error(message), ValueError(message) {}
  std::string_view name() const noexcept override { return "TypeError"; }
};

}  // namespace vorn::dht
