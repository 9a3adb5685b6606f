#pragma once
// One TCP connection carrying newline-delimited JSON-RPC 2.0, on the loop. The session
// reads frames in order and hands every incoming request and notification to
// handle_request(), one at a time; it sends requests, notifications and batches and
// matches the answers; it counts protocol errors and closes the connection when they
// reach the limit (at once after unreadable JSON); and it stops sending and reading while
// the peer does not take what is written. Requests still waiting when the connection ends
// fail: with ConnectionError when it broke, with TimeoutError when it closed.
//
// A session is made for one connected socket, held by shared_ptr and start()ed; it is
// never reused. It stays alive until the connection ends: close() or abort() it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/event.h"
#include "utils/task_group.h"
#include "wallet/rpc/framing.h"
#include "wallet/rpc/jsonrpc.h"

namespace vorn::wallet::rpc {

using utils::Awaitable;

struct SessionOptions {
  std::size_t max_message_size = NewlineFramer::kDefaultMaxSize;
  std::uint64_t max_errors = 10;
  // Longest wait for a full send buffer to drain before the connection is dropped.
  double max_send_delay = 60.0;
  // More than high_water bytes waiting to be written stops sending and reading until
  // they fall to low_water.
  std::size_t high_water = 64 * 1024;
  std::size_t low_water = 16 * 1024;
  std::string version;            // the "version" label of this session's metrics
  utils::Clock* clock = nullptr;  // the system clock when null

  // The wallet's connection to its servers. Lines up to 64 MiB: far above the largest
  // answers (header chunks, transaction batches), yet a bound on what a server can make
  // us hold. An error allowance so large that only unreadable JSON closes the
  // connection: healthy servers send late answers and notifications we do not know.
  static SessionOptions wallet_client();
};

class RPCSession;

// A request on its way: its answer settles response(). Dropping the handle before the
// answer came forgets the request, so a late answer counts as one to an unsent request.
class PendingRequest {
 public:
  PendingRequest() = default;
  PendingRequest(PendingRequest&& other) noexcept;
  PendingRequest& operator=(PendingRequest&& other) noexcept;
  ~PendingRequest();

  std::uint64_t id() const noexcept { return id_; }
  const ResponseFuture& response() const noexcept { return response_; }
  // The result, or the error that came instead, rethrown. Cancellable.
  Awaitable<nlohmann::json> wait() const;

 private:
  friend class RPCSession;
  PendingRequest(std::weak_ptr<RPCSession> session, std::uint64_t id, ResponseFuture response)
      : session_(std::move(session)), id_(id), response_(std::move(response)) {}
  void release() noexcept;

  std::weak_ptr<RPCSession> session_;
  std::uint64_t id_ = 0;
  ResponseFuture response_;
};

// True when `event` is set within `seconds` of `clock`'s time, false when the time ran
// out. Cancellable.
Awaitable<bool> wait_for(utils::Event& event, utils::Clock& clock, double seconds);

class RPCSession : public std::enable_shared_from_this<RPCSession> {
 public:
  RPCSession(boost::asio::ip::tcp::socket socket, SessionOptions options = {});
  RPCSession(const RPCSession&) = delete;
  RPCSession& operator=(const RPCSession&) = delete;
  virtual ~RPCSession();

  // The connection is made: records the peer's address and starts reading.
  void start();

  // Sends a request and waits for its answer: the result, or the RPCError or
  // ProtocolError that came instead. No time limit of its own. On a closing connection
  // it fails at once with TimeoutError.
  virtual Awaitable<nlohmann::json> send_request(std::string method,
                                                 nlohmann::json args = nlohmann::json::array());
  // Sends a request and returns once it is written, for callers that wait in their own way.
  Awaitable<PendingRequest> begin_request(std::string method, nlohmann::json args = nlohmann::json::array());
  // True when sent (or dropped because the connection is closing); false when the send
  // buffer did not drain in time, which also drops the connection.
  Awaitable<bool> send_notification(std::string method, nlohmann::json args = nlohmann::json::array());
  // Sends requests and notifications in one batch and returns the outcomes of its
  // requests, in call order.
  Awaitable<std::vector<Outcome>> send_batch(std::vector<Call> calls);

  // Closes after writing what is queued; aborts when that takes more than force_after.
  Awaitable<void> close(double force_after = 30.0);
  // Drops the connection and whatever waits to be written.
  void abort();
  bool is_closing() const noexcept { return closing_; }
  // Returns once the connection has ended.
  Awaitable<void> wait_closed();

  const boost::asio::ip::tcp::endpoint& peer_address() const noexcept { return peer_; }
  // "host:port", for logs.
  std::string peer_text() const;

  std::uint64_t errors() const noexcept { return errors_; }
  std::uint64_t max_errors() const noexcept { return max_errors_; }
  std::uint64_t send_count() const noexcept { return send_count_; }
  std::uint64_t send_size() const noexcept { return send_size_; }
  std::uint64_t recv_count() const noexcept { return recv_count_; }
  std::uint64_t recv_size() const noexcept { return recv_size_; }
  // Times on the session's clock (monotonic seconds); all start at start().
  double last_send() const noexcept { return last_send_; }
  double last_recv() const noexcept { return last_recv_; }
  double last_packet() const noexcept { return last_packet_; }
  std::size_t pending_requests() const noexcept { return connection_.pending_requests(); }
  utils::Clock& clock() const noexcept { return clock_; }

 protected:
  // Called for every incoming request and notification, one at a time, in arrival
  // order. Returns the result; an RPCError or ProtocolError is sent back as the error;
  // any other failure is logged and answered with "internal server error". Every failure
  // counts as one protocol error. Notifications are never answered.
  virtual Awaitable<nlohmann::json> handle_request(Request request) = 0;
  // Called once the connection has ended and waiting requests have failed.
  virtual void on_connection_lost() {}

 private:
  friend class PendingRequest;

  Awaitable<void> receive_loop(std::shared_ptr<RPCSession> self);
  Awaitable<void> process_message(std::string message);
  Awaitable<void> handle_one(std::shared_ptr<RPCSession> self, Request request);
  Awaitable<void> write_loop(std::shared_ptr<RPCSession> self);
  // Waits for room in the send buffer, then queues the message; false (nothing queued)
  // once closing. TimeoutError (after dropping the connection) when the buffer does not
  // drain in time.
  Awaitable<bool> send_message(std::string message);
  // As send_message(), for answers: a failure only ends the connection.
  Awaitable<void> send_answer(std::string message);
  void queue_message(const std::string& message);
  void count_error();
  void begin_close(std::string reason);
  void finish_close();
  void connection_lost(boost::system::error_code error);

  boost::asio::ip::tcp::socket socket_;
  SessionOptions options_;
  utils::Clock& clock_;
  NewlineFramer framer_;
  JSONRPCConnection connection_;
  boost::asio::ip::tcp::endpoint peer_;

  utils::Event can_send_;
  utils::Event closed_;
  std::string write_buffer_;  // queued, not yet handed to the socket
  std::string in_flight_;     // being written
  bool writing_ = false;
  bool started_ = false;
  bool closing_ = false;
  bool lost_ = false;
  std::string close_reason_;

  std::uint64_t errors_ = 0;
  std::uint64_t max_errors_;
  std::uint64_t send_count_ = 0, send_size_ = 0, recv_count_ = 0, recv_size_ = 0;
  double last_send_ = 0, last_recv_ = 0, last_packet_ = 0;

  utils::TaskGroup receiver_;
  utils::TaskGroup handlers_;
  utils::TaskGroup writer_;
  std::optional<utils::Task<void>> receive_task_;
};

}  // namespace vorn::wallet::rpc
