/*
 * Implements RPCSession's reading, answering, sending and closing, plus the metrics and timed
 * waits it uses. Bytes read by receive_loop go into the framer, and each complete line goes
 * through process_message to the JSON-RPC connection; the requests parsed from it run through
 * handle_one, one at a time, in the handlers_ group. Outgoing text goes through send_message and
 * queue_message into write_buffer_, and a single write_loop in writer_ drains it, with can_send_
 * as the flow-control gate shared by senders and the reader. Every way of ending the connection
 * leads to connection_lost, which runs once; it fails the waiting requests, cancels the three task
 * groups and sets closed_.
 */
#include "wallet/rpc/session.h"

#include <array>
#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>

#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/metrics.h"

namespace asio = boost::asio;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace vorn::wallet::rpc {

namespace {

// Fetched once on first use; each call hands back a copy of the same logger.
auto logger() {
  static auto l = log::get("vorn.wallet.rpc");
  return l;
}

// One read buffer of this size is reused for every read of a session.
constexpr std::size_t kReadChunk = 64 * 1024;
// Logged request text is cut to this many characters.
constexpr std::size_t kLoggedRequestLimit = 16000;
// Method names are the peer's: only so many become metric labels, the rest share one.
constexpr std::size_t kMaxMethodLabels = 100;
constexpr std::size_t kMaxLabelLength = 100;

// A process-wide singleton, built lazily on the first get(); its constructor registers the four
// metric families once in the shared registry.
class Metrics {
 public:
  static Metrics& get() {
    static Metrics metrics;
    return metrics;
  }

  // The buckets run from 5 ms to 60 s; calling Add with the same labels returns the same
  // histogram, so repeated calls accumulate into one series per method and version.
  void observe_response_time(const std::string& method, const std::string& version, double seconds) {
    response_time_
        .Add({{"method", method_label(method)}, {"version", label(version)}},
             prometheus::Histogram::BucketBoundaries{0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1.0, 2.5,
                                                     5.0, 7.5, 10.0, 15.0, 20.0, 30.0, 60.0})
        .Observe(seconds);
  }
  void count_notification() { notification_.Add({}).Increment(); }
  void count_request_error() { request_error_.Add({}).Increment(); }
  void count_reset(const std::string& version) { reset_clients_.Add({{"version", label(version)}}).Increment(); }

 private:
  Metrics()
      : response_time_(prometheus::BuildHistogram()
                           .Name("wallet_server_response_time")
                           .Help("Response times")
                           .Register(utils::metrics_registry())),
        notification_(prometheus::BuildCounter()
                          .Name("wallet_server_notification_total")
                          .Help("Notifications sent")
                          .Register(utils::metrics_registry())),
        request_error_(prometheus::BuildCounter()
                           .Name("wallet_server_request_error_total")
                           .Help("Incoming requests that ended in an error")
                           .Register(utils::metrics_registry())),
        reset_clients_(prometheus::BuildCounter()
                           .Name("wallet_server_reset_clients_total")
                           .Help("Connections dropped for oversized messages")
                           .Register(utils::metrics_registry())) {}

  // substr keeps shorter texts whole; a 150-character text keeps its first 100 characters.
  static std::string label(const std::string& text) { return text.substr(0, kMaxLabelLength); }

  // The first 100 distinct (truncated) names each get their own label, and names already seen keep
  // theirs after that. With 100 names known, a new name "foo" becomes "other", while a known name
  // still maps to itself.
  std::string method_label(const std::string& method) {
    std::string name = label(method);
    if (methods_.count(name) || methods_.size() < kMaxMethodLabels) {
      methods_.emplace(name, true);
      return name;
    }
    return "other";
  }

  prometheus::Family<prometheus::Histogram>& response_time_;
  prometheus::Family<prometheus::Counter>& notification_;
  prometheus::Family<prometheus::Counter>& request_error_;
  prometheus::Family<prometheus::Counter>& reset_clients_;
  // The names that have their own label; this never holds more than kMaxMethodLabels of them.
  std::map<std::string, bool> methods_;
};

// The arguments are dumped compactly with ensure_ascii, and the replace handler keeps invalid
// UTF-8 from throwing; the cut is by bytes.
std::string describe_request(const Request& request) {
  std::string text = request.method + " " + request.args.dump(-1, ' ', true, json::error_handler_t::replace);
  if (text.size() > kLoggedRequestLimit) text.resize(kLoggedRequestLimit);
  return text;
}

// Shared through shared_ptr by wait_for and both helpers, so it outlives whichever of them ends
// first.
struct Race {
  utils::Event over;
  bool timed_out = false;
};

Awaitable<void> end_race_when_set(utils::Event& event, std::shared_ptr<Race> race) {
  co_await event.wait();
  race->over.set();
}

// The timer checks over first, so it does not report a timeout when the event has already won.
Awaitable<void> end_race_after(utils::Clock& clock, double seconds, std::shared_ptr<Race> race) {
  co_await clock.sleep(seconds);
  if (!race->over.is_set()) {
    race->timed_out = true;
    race->over.set();
  }
}

// Taking the future by value keeps it in this coroutine's frame, so the wait no longer refers to
// the PendingRequest that began it.
Awaitable<json> wait_for_response(ResponseFuture response) {
  json result = co_await response.wait();
  co_return result;
}

}  // namespace

// Only these two fields differ from the defaults; max_errors is 2^32.
SessionOptions SessionOptions::wallet_client() {
  SessionOptions options;
  options.max_message_size = 64 * 1024 * 1024;
  options.max_errors = 4294967296;
  return options;
}

// When the event is already set, the result is true and no helpers start. Otherwise, with
// seconds=5 and the event set at 2 s, the first helper ends the race, timed_out stays false, and
// the result is true.
Awaitable<bool> wait_for(utils::Event& event, utils::Clock& clock, double seconds) {
  if (event.is_set()) co_return true;
  auto race = std::make_shared<Race>();
  auto executor = co_await asio::this_coro::executor;
  // Two helpers race to end the wait; leaving the group cancels the loser.
  utils::TaskGroup helpers(executor);
  helpers.spawn(end_race_when_set(event, race));
  helpers.spawn(end_race_after(clock, seconds, race));
  co_await race->over.wait();
  co_return !race->timed_out;
}

// PendingRequest

PendingRequest::PendingRequest(PendingRequest&& other) noexcept
    : session_(std::move(other.session_)), id_(other.id_), response_(other.response_) {
  // After the move, the moved-from handle no longer refers to the session, so its destructor
  // forgets nothing.
  other.session_.reset();
}

// release() comes first, so this handle's own unanswered request is forgotten before it takes over
// the other's.
PendingRequest& PendingRequest::operator=(PendingRequest&& other) noexcept {
  if (this != &other) {
    release();
    session_ = std::move(other.session_);
    other.session_.reset();
    id_ = other.id_;
    response_ = other.response_;
  }
  return *this;
}

PendingRequest::~PendingRequest() { release(); }

// Nothing happens when the session is gone or the answer has already come; only an unanswered id
// is forgotten.
void PendingRequest::release() noexcept {
  auto session = session_.lock();
  session_.reset();
  if (session && !response_.done()) session->connection_.forget(id_);
}

Awaitable<json> PendingRequest::wait() const { return wait_for_response(response_); }

// RPCSession

RPCSession::RPCSession(tcp::socket socket, SessionOptions options)
    : socket_(std::move(socket)),
      options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : utils::system_clock()),
      framer_(options_.max_message_size),
      max_errors_(options_.max_errors),
      receiver_(socket_.get_executor()),
      handlers_(socket_.get_executor()),
      writer_(socket_.get_executor()) {
  // The gate starts open because nothing is queued yet.
  can_send_.set();
}

RPCSession::~RPCSession() = default;

std::string RPCSession::peer_text() const { return peer_.address().to_string() + ":" + std::to_string(peer_.port()); }

// Runs only once. A failed remote_endpoint leaves peer_ default-constructed, and a failed no_delay
// is ignored. shared_from_this needs the session to be held by a shared_ptr already. receive_task_
// is kept so that closing can cancel the reader.
void RPCSession::start() {
  if (started_) return;
  started_ = true;
  boost::system::error_code ec;
  peer_ = socket_.remote_endpoint(ec);
  socket_.set_option(tcp::no_delay(true), ec);
  last_send_ = last_recv_ = last_packet_ = clock_.monotonic();
  receive_task_ = receiver_.add(receive_loop(shared_from_this()));
}

// self keeps the session alive for as long as the wait lasts.
Awaitable<void> RPCSession::wait_closed() {
  auto self = shared_from_this();
  co_await closed_.wait();
}

// Sending

Awaitable<bool> RPCSession::send_message(std::string message) {
  // If the buffer is over high water, this waits up to max_send_delay for it to drain; a timeout
  // records the first close reason, aborts and throws. closing_ is checked after the wait because
  // connection_lost opens the gate, so a waiter that wakes on a dead connection returns false.
  auto self = shared_from_this();
  if (!can_send_.is_set()) {
    bool drained = co_await wait_for(can_send_, clock_, options_.max_send_delay);
    if (!drained) {
      std::string text = fmt::format("task timed out after {:g}s", options_.max_send_delay);
      if (close_reason_.empty()) close_reason_ = text;
      abort();
      throw TimeoutError(std::move(text));
    }
  }
  if (closing_) co_return false;
  queue_message(message);
  co_return true;
}

// Only a timeout is swallowed: the abort has already ended the connection, and the answer has
// nobody to go to.
Awaitable<void> RPCSession::send_answer(std::string message) {
  try {
    co_await send_message(std::move(message));
  } catch (const TimeoutError& e) {
    VLOG_DEBUG(logger(), "{}: {}", peer_text(), e.what());
  }
}

// Each message is framed by a trailing newline. A write loop is started only when none is running.
// The check counts the bytes in flight too: with 50 KiB in flight and 20 KiB queued, 70 KiB
// exceeds 65,536 and closes the gate.
void RPCSession::queue_message(const std::string& message) {
  write_buffer_ += message;
  write_buffer_ += '\n';
  ++send_count_;
  send_size_ += message.size() + 1;
  last_send_ = clock_.monotonic();
  if (!writing_) {
    writing_ = true;
    writer_.spawn(write_loop(shared_from_this()));
  }
  // The peer does not keep up: senders wait, and we stop reading what would make us answer.
  if (write_buffer_.size() + in_flight_.size() > options_.high_water) can_send_.clear();
}

// Swapping the buffers lets new messages collect while a batch is written. An aborted write counts
// as a clean close. The gate reopens only at low water, not at high water, so it does not flap. A
// close deferred by begin_close is finished here once the queue is empty.
Awaitable<void> RPCSession::write_loop(std::shared_ptr<RPCSession> self) {
  while (!write_buffer_.empty() && !lost_) {
    in_flight_.swap(write_buffer_);
    write_buffer_.clear();
    boost::system::error_code ec;
    co_await asio::async_write(socket_, asio::buffer(in_flight_), asio::redirect_error(asio::use_awaitable, ec));
    in_flight_.clear();
    if (ec) {
      writing_ = false;
      connection_lost(ec == asio::error::operation_aborted ? boost::system::error_code{} : ec);
      co_return;
    }
    if (!can_send_.is_set() && write_buffer_.size() <= options_.low_water) can_send_.set();
  }
  writing_ = false;
  if (closing_ && !lost_) finish_close();
}

// The handle exists before the send, so if send_message throws, its destructor forgets the id.
Awaitable<PendingRequest> RPCSession::begin_request(std::string method, json args) {
  auto self = shared_from_this();
  if (closing_) throw TimeoutError("Trying to send request on a recently dropped connection.");
  auto sent = connection_.send_request(method, args);
  PendingRequest pending(self, sent.id, sent.response);
  co_await send_message(std::move(sent.message));
  co_return pending;
}

Awaitable<json> RPCSession::send_request(std::string method, json args) {
  PendingRequest pending = co_await begin_request(std::move(method), std::move(args));
  json result = co_await pending.wait();
  co_return result;
}

// Only a queued notification is counted; one dropped because the connection is closing still
// returns true.
Awaitable<bool> RPCSession::send_notification(std::string method, json args) {
  auto self = shared_from_this();
  std::string message = connection_.send_notification(method, args);
  bool queued = false;
  bool timed_out = false;
  try {
    queued = co_await send_message(std::move(message));
  } catch (const TimeoutError&) {
    timed_out = true;
  }
  if (queued) Metrics::get().count_notification();
  if (timed_out) VLOG_INFO(logger(), "timeout sending address notification to {}", peer_text());
  co_return !timed_out;
}

// The Forget guard runs on every exit, including a throw or a cancellation, and refers to ids kept
// in this frame. The answers are awaited in order. done() tells a request that was answered with
// an error, which becomes its outcome, from this coroutine's own cancellation, which is rethrown.
Awaitable<std::vector<Outcome>> RPCSession::send_batch(std::vector<Call> calls) {
  auto self = shared_from_this();
  if (closing_) throw TimeoutError("Trying to send request on a recently dropped connection.");
  auto sent = connection_.send_batch(calls);
  struct Forget {
    RPCSession& session;
    const std::vector<std::uint64_t>& ids;
    ~Forget() { session.connection_.forget_batch(ids); }  // nothing once answered
  } forget{*this, sent.ids};
  co_await send_message(std::move(sent.message));
  std::vector<Outcome> outcomes;
  outcomes.reserve(sent.responses.size());
  for (auto& response : sent.responses) {
    std::exception_ptr failure;
    try {
      co_await response.wait();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!response.done()) std::rethrow_exception(failure);  // this wait was cancelled
    Outcome outcome;
    if (response.has_value())
      outcome.result = response.get();
    else
      outcome.error = response.exception();
    outcomes.push_back(std::move(outcome));
  }
  co_return outcomes;
}

// Receiving

Awaitable<void> RPCSession::receive_loop(std::shared_ptr<RPCSession> self) {
  // Lines already buffered are handled before any new read. The gate pause stops reading while the
  // peer is not reading our output. EOF counts as a clean close, and operation_aborted means a
  // close cancelled the read. Awaiting process_message keeps the messages strictly sequential.
  std::vector<char> chunk(kReadChunk);
  while (!closing_) {
    std::optional<std::string> message;
    bool oversized = false;
    try {
      message = framer_.next_message();
    } catch (const OversizedMessageError& e) {
      oversized = true;
      close_reason_ = e.what();
    }
    if (oversized) {
      VLOG_WARNING(logger(), "received oversized message from {}:{}, dropping connection",
                   peer_.address().to_string(), peer_.port());
      Metrics::get().count_reset(options_.version);
      begin_close(close_reason_);
      co_return;
    }
    if (!message) {
      if (!can_send_.is_set()) {  // flow control: no reading while the peer does not read
        co_await can_send_.wait();
        continue;
      }
      boost::system::error_code ec;
      std::size_t n = co_await socket_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;  // closing
        connection_lost(ec == asio::error::eof ? boost::system::error_code{} : ec);
        co_return;
      }
      last_packet_ = clock_.monotonic();
      framer_.received(std::string_view(chunk.data(), n));
      continue;
    }
    ++recv_count_;
    recv_size_ += message->size() + 1;
    last_recv_ = clock_.monotonic();
    co_await process_message(std::move(*message));
  }
}

// The ProtocolError is copied out and handled after the catch, because C++ does not allow co_await
// inside a handler. A parse error sets the limit to 0, so count_error's check (errors_ >= 0)
// closes the connection at once. The connection's own reply is sent before the parsed requests
// run.
Awaitable<void> RPCSession::process_message(std::string message) {
  auto self = shared_from_this();
  JSONRPCConnection::Received received;
  struct Violation {
    std::int64_t code;
    std::string text;
    std::string error_response;
  };
  std::optional<Violation> violation;
  try {
    received = connection_.receive_message(message);
  } catch (const ProtocolError& e) {
    violation = Violation{e.code(), e.what(), e.error_response()};
  }
  if (violation) {
    VLOG_DEBUG(logger(), "protocol error from {}: {}", peer_text(), violation->text);
    if (!violation->error_response.empty()) co_await send_answer(std::move(violation->error_response));
    if (violation->code == JSONRPC::PARSE_ERROR) max_errors_ = 0;  // unreadable: no point going on
    count_error();
    co_return;
  }
  if (!received.reply.empty()) co_await send_answer(std::move(received.reply));
  for (auto& request : received.requests) {
    if (closing_) break;
    // One at a time, in arrival order; handle_one() answers and never fails but when
    // cancelled, which ends this loop too.
    auto task = handlers_.add(handle_one(self, std::move(request)));
    // Running in handlers_ lets connection_lost cancel the handler that is running.
    co_await task.wait();
  }
}

// reply_to, method and the description are copied before the request is moved into the handler. A
// cancellation after the connection is lost is rethrown, unanswered. The response time is recorded
// for failures too. The answer is empty for notifications. The error is counted after the answer
// is queued, so the answer goes out before any close.
Awaitable<void> RPCSession::handle_one(std::shared_ptr<RPCSession> self, Request request) {
  const double started = clock_.monotonic();
  ReplyTo reply_to = request.reply_to;
  const std::string method = request.method;
  std::string description = describe_request(request);
  Outcome outcome;
  std::exception_ptr failure;
  try {
    outcome.result = co_await handle_request(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (lost_ && utils::is_cancellation(failure)) std::rethrow_exception(failure);
    try {
      std::rethrow_exception(failure);
    } catch (const CodeMessageError&) {
      outcome.error = failure;
    } catch (...) {
      VLOG_ERROR(logger(), "exception handling {}: {}", description, utils::describe(failure));
      outcome.error = std::make_exception_ptr(RPCError(JSONRPC::INTERNAL_ERROR, "internal server error"));
    }
    Metrics::get().count_request_error();
  }
  Metrics::get().observe_response_time(method, options_.version, clock_.monotonic() - started);
  std::string answer = connection_.answer(reply_to, outcome);
  if (!answer.empty()) co_await send_answer(std::move(answer));
  if (failure) count_error();
}

// With the default limit of 10, the tenth error starts the close.
void RPCSession::count_error() {
  ++errors_;
  if (errors_ >= max_errors_) begin_close("too many protocol errors");
}

// Closing

void RPCSession::begin_close(std::string reason) {
  // Runs once, and the first reason is kept. While a write is running, write_loop calls
  // finish_close when the queue empties.
  if (closing_) return;
  closing_ = true;
  if (close_reason_.empty()) close_reason_ = std::move(reason);
  if (receive_task_) receive_task_->cancel();
  if (!writing_) finish_close();  // else once the queue is written
}

// Shutting down the send side lets the peer read the queued data and then see EOF. The empty error
// code makes waiting requests fail with TimeoutError.
void RPCSession::finish_close() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  connection_lost({});
}

// Does nothing once the connection is lost; anything still queued is discarded by connection_lost.
void RPCSession::abort() {
  if (lost_) return;
  closing_ = true;
  connection_lost({});
}

// If the queue has not drained within force_after, the abort ends the connection; if it has
// already ended, the abort does nothing.
Awaitable<void> RPCSession::close(double force_after) {
  auto self = shared_from_this();
  begin_close({});
  if (!lost_) co_await wait_for(closed_, clock_, force_after);
  abort();
}

// Every way the connection ends comes here, and lost_ makes it run once. Waiting requests fail
// before the task groups are cancelled. An error code yields ConnectionError; no code yields
// TimeoutError carrying the close reason. Opening the gate wakes senders, who then see closing_.
// closed_ wakes close() and wait_closed(). The subclass hook runs last.
void RPCSession::connection_lost(boost::system::error_code error) {
  if (lost_) return;
  lost_ = true;
  closing_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  write_buffer_.clear();
  std::exception_ptr failure;
  if (error) {
    failure = std::make_exception_ptr(
        ConnectionError("connection to " + peer_text() + " lost: " + error.message(), std::error_code(error)));
  } else {
    std::string text = "connection to " + peer_text() + " closed";
    if (!close_reason_.empty()) text += ": " + close_reason_;
    failure = std::make_exception_ptr(TimeoutError(std::move(text)));
  }
  connection_.fail_pending(failure);
  if (receive_task_) receive_task_->cancel();
  handlers_.cancel();
  writer_.cancel();
  can_send_.set();  // no sender stays blocked
  closed_.set();
  on_connection_lost();
}

}  // namespace vorn::wallet::rpc
