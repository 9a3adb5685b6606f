#pragma once
// Failures of the wallet-server transport: errors that travel in JSON-RPC messages (with a
// code and a message), violations of the protocol, and the ends of a connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "error/errors.h"

namespace vorn::wallet::rpc {

// JSON-RPC 2.0 error codes.
struct JSONRPC {
  static constexpr std::int64_t PARSE_ERROR = -32700;
  static constexpr std::int64_t INVALID_REQUEST = -32600;
  static constexpr std::int64_t METHOD_NOT_FOUND = -32601;
  static constexpr std::int64_t INVALID_ARGS = -32602;
  static constexpr std::int64_t INTERNAL_ERROR = -32603;
};

// An error with the code and message of a JSON-RPC error object.
class CodeMessageError : public virtual error::Error {
 public:
  CodeMessageError(std::int64_t code, std::string message) : Error(std::move(message)), code_(code) {}
  std::int64_t code() const noexcept { return code_; }
  std::string_view name() const noexcept override { return "CodeMessageError"; }

 protected:
  explicit CodeMessageError(std::int64_t code) : code_(code) {}

 private:
  std::int64_t code_;
};

// An error the peer answered with, or one a request handler raises to be sent back.
class RPCError : public CodeMessageError {
 public:
  RPCError(std::int64_t code, std::string message) : Error(std::move(message)), CodeMessageError(code) {}
  std::string_view name() const noexcept override { return "RPCError"; }
};

// A message that breaks the protocol. It may carry an error response (a whole message,
// without the newline) to send back to the peer.
class ProtocolError : public CodeMessageError {
 public:
  ProtocolError(std::int64_t code, std::string message, std::string error_response = {})
      : Error(std::move(message)), CodeMessageError(code), error_response_(std::move(error_response)) {}
  std::string_view name() const noexcept override { return "ProtocolError"; }
  // Empty when the peer gets no answer (violations found in responses).
  const std::string& error_response() const noexcept { return error_response_; }

 private:
  std::string error_response_;
};

// A wait that ran out, or a connection that ended without an error while a request waited.
using TimeoutError = error::TimeoutError;

// The connection failed (reset, refused, broken pipe) while a request waited.
class ConnectionError : public error::IOError {
 public:
  ConnectionError(std::string message, std::error_code code)
      : Error(message), IOError(message), code_(code) {}
  std::string_view name() const noexcept override { return "ConnectionError"; }
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

// A line longer than the framer accepts.
class OversizedMessageError : public error::RuntimeError {
 public:
  explicit OversizedMessageError(std::string message) : Error(message), RuntimeError(message) {}
  std::string_view name() const noexcept override { return "OversizedMessageError"; }
};

}  // namespace vorn::wallet::rpc
