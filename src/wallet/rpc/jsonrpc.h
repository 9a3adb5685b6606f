#pragma once
// JSON-RPC 2.0 messages of the wallet-server connection, without any I/O: encoding of
// requests, notifications, responses and batches; decoding and checking of what the peer
// sends; and the book of requests waiting for an answer, matched to responses by id.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/shared_future.h"
#include "wallet/rpc/errors.h"

namespace vorn::wallet::rpc {

// Settles with a request's result, or with the RPCError or ProtocolError that came
// instead (or the failure that ended the connection).
using ResponseFuture = utils::SharedFuture<nlohmann::json>;

// A call this side sends, alone or in a batch.
struct Call {
  std::string method;
  nlohmann::json args = nlohmann::json::array();  // a list or a map
  bool notification = false;
};

// What a request came to: a result, or an error (a CodeMessageError for the peer).
struct Outcome {
  nlohmann::json result;
  std::exception_ptr error;

  // The result, or the error rethrown.
  const nlohmann::json& get() const {
    if (error) std::rethrow_exception(error);
    return result;
  }
};

namespace detail {
struct BatchReply;
}

// Where the answer to an incoming request goes.
struct ReplyTo {
  std::optional<nlohmann::json> id;  // none for a notification; a number, a text or null
  std::shared_ptr<detail::BatchReply> batch;
  std::size_t slot = 0;
};

// A request or notification from the peer.
struct Request {
  std::string method;
  nlohmann::json args;  // a list or a map
  ReplyTo reply_to;

  bool is_notification() const noexcept { return !reply_to.id.has_value(); }
};

// Encoders. Arguments must be a list or a map (else ProtocolError INVALID_ARGS); an empty
// list is left out of a request. A value that cannot be written as JSON (text that is not
// UTF-8, nesting deeper than 512) fails with ProtocolError INTERNAL_ERROR
// "JSON payload encoding error: ...".
std::string encode_request(const std::string& method, const nlohmann::json& args, std::uint64_t id);
std::string encode_notification(const std::string& method, const nlohmann::json& args);
std::string encode_response(const nlohmann::json& result, const nlohmann::json& id);
std::string encode_error(std::int64_t code, const std::string& message, const nlohmann::json& id);
// The messages joined by ", " in brackets; ProtocolError "batch is empty" for none.
std::string encode_batch(const std::vector<std::string>& messages);

// A value as it appears in error messages and logs: compact JSON, cut to a few hundred
// characters, so that nothing the peer sends makes them large.
std::string describe_value(const nlohmann::json& value);

class JSONRPCConnection {
 public:
  JSONRPCConnection() = default;
  JSONRPCConnection(const JSONRPCConnection&) = delete;
  JSONRPCConnection& operator=(const JSONRPCConnection&) = delete;

  // The id the next request of this process gets: ids count from 0, across connections.
  static std::uint64_t peek_next_id() noexcept;

  struct SentRequest {
    std::uint64_t id;
    std::string message;
    ResponseFuture response;
  };
  // Encodes the request under the next id and records it as waiting for its answer.
  SentRequest send_request(const std::string& method, const nlohmann::json& args);
  std::string send_notification(const std::string& method, const nlohmann::json& args);

  struct SentBatch {
    std::string message;
    std::vector<std::uint64_t> ids;           // of the requests, in call order
    std::vector<ResponseFuture> responses;    // likewise; none for notifications
  };
  // A batch of requests and notifications; the answers to its requests come in one
  // response batch.
  SentBatch send_batch(const std::vector<Call>& calls);

  // The sender stopped waiting: an answer that comes later is one to an unsent request.
  void forget(std::uint64_t id);
  void forget_batch(const std::vector<std::uint64_t>& ids);

  struct Received {
    std::vector<Request> requests;  // to handle, in order
    std::string reply;              // to send now: the answer to a batch of invalid members
  };
  // Takes one message from the peer. Responses settle their requests here; a violation
  // in the response to a waiting request becomes that request's failure. Anything else
  // that breaks the protocol throws ProtocolError, with the error response to send back
  // where the peer is owed one.
  Received receive_message(std::string_view message);

  // The message that answers `to` with `outcome`: empty for a notification, and for a
  // batch member until the last request of its batch is answered.
  std::string answer(const ReplyTo& to, const Outcome& outcome);

  // Fails every waiting request and batch with `error`.
  void fail_pending(const std::exception_ptr& error);
  std::size_t pending_requests() const noexcept { return pending_.size() + batches_.size(); }

 private:
  struct PendingBatch {
    std::vector<std::uint64_t> ids;  // sorted
    std::vector<ResponseFuture> responses;
  };

  void process_single_response(nlohmann::json& payload);
  void process_response_batch(nlohmann::json& payload);
  Received process_request_batch(nlohmann::json& payload);
  bool settle(const nlohmann::json& id, Outcome outcome);

  std::unordered_map<std::uint64_t, ResponseFuture> pending_;
  std::vector<PendingBatch> batches_;
};

}  // namespace vorn::wallet::rpc
