/*
 * Client side of a JSON-RPC session with one wallet server. connect() opens the TCP socket under a
 * timeout and starts the session. Each request then passes a permit gate of options.concurrency
 * slots and waits either for a fixed limit (server.version) or until the server has been silent
 * for options.timeout. Failures go through raise(), which logs them and aborts the connection on
 * connection errors, or on timeouts once the session is closing. ensure_server_version() performs
 * the version handshake, and notifications go to a handler that detach() or a lost connection
 * clears.
 */
#include "wallet/rpc/client_session.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "error/errors.h"
#include "utils/event.h"
#include "utils/log.h"
#include "utils/task_group.h"

namespace asio = boost::asio;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

namespace vorn::wallet::rpc {

namespace {

auto logger() {
  // Looked up once and reused by every later call.
  static auto l = log::get("vorn.wallet.rpc");
  return l;
}

// These bounds cap the version text, its number of parts and the digits per part, so at most 9
// digits keep each value well inside int64.
constexpr std::size_t kMaxVersionText = 64;
constexpr std::size_t kMaxVersionParts = 8;
constexpr std::size_t kMaxVersionDigits = 9;

// An event set when the request's answer (or failure) is in.
std::shared_ptr<utils::Event> settled_event(const PendingRequest& pending) {
  // The event is shared with the callback, so it stays alive until the response settles.
  auto settled = std::make_shared<utils::Event>();
  ResponseFuture response = pending.response();
  response.on_settled([settled] { settled->set(); });
  return settled;
}

Awaitable<void> connect_socket(std::shared_ptr<tcp::socket> socket, tcp::endpoint endpoint,
                               std::shared_ptr<boost::system::error_code> result,
                               std::shared_ptr<utils::Event> done) {
  // The error code goes into a shared result rather than being thrown, and done is set either way,
  // so the waiter can tell a finished attempt from a timeout.
  boost::system::error_code ec;
  co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  *result = ec;
  done->set();
}

}  // namespace

// Accepts a bare string or an array whose first element is one. E.g. "0.115.2" gives {0, 115, 2},
// while "1..2", "1.2." and "1.x" give nullopt.
std::optional<std::vector<std::int64_t>> parse_server_version(const json& answer) {
  const json* text = &answer;
  if (answer.is_array()) {
    if (answer.empty()) return std::nullopt;
    text = &answer[0];
  }
  if (!text->is_string()) return std::nullopt;
  const auto& version = text->get_ref<const std::string&>();
  if (version.empty() || version.size() > kMaxVersionText) return std::nullopt;
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t end = version.find('.', start);
    if (end == std::string::npos) end = version.size();
    const std::size_t digits = end - start;
    // The part count is checked before the push, so at most kMaxVersionParts parts are kept; an
    // empty part fails too.
    if (digits == 0 || digits > kMaxVersionDigits || parts.size() == kMaxVersionParts) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = start; i < end; ++i) {
      if (version[i] < '0' || version[i] > '9') return std::nullopt;
      value = value * 10 + (version[i] - '0');
    }
    parts.push_back(value);
    if (end == version.size()) break;
    start = end + 1;
  }
  return parts;
}

bool is_compatible_server_version(const std::vector<std::int64_t>& version) {
  const std::vector<std::int64_t> minimum(kMinimumServerVersion.begin(), kMinimumServerVersion.end());
  // Vectors compare lexicographically, so {1,2} counts as below {1,2,0}, and {1,3} as above
  // {1,2,9}.
  return !(version < minimum);
}

// Holds one of the session's request permits until destroyed.
class ClientSession::Permit {
 public:
  explicit Permit(ClientSession& session) : session_(session) {}
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  // Returning the permit in the destructor frees it on every exit from the request, exceptions
  // included.
  ~Permit() { session_.release(); }

 private:
  ClientSession& session_;
};

ClientSession::ClientSession(tcp::socket socket, conf::Server server, ClientOptions options,
                             NotificationHandler on_notification, LostHandler on_lost)
    : RPCSession(std::move(socket), options.session),
      server_(std::move(server)),
      options_(std::move(options)),
      on_notification_(std::move(on_notification)),
      on_lost_(std::move(on_lost)),
      permits_(std::max<std::size_t>(1, options_.concurrency)) {
  options_.concurrency = permits_;
}

Awaitable<std::shared_ptr<ClientSession>> ClientSession::connect(conf::Server server, std::string address,
                                                                 double connect_timeout, ClientOptions options,
                                                                 NotificationHandler on_notification,
                                                                 LostHandler on_lost) {
  auto executor = co_await asio::this_coro::executor;
  // An injected clock in the options replaces the system clock for timing and timeouts.
  utils::Clock& clock = options.session.clock ? *options.session.clock : utils::system_clock();
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  // The address must be a literal IP; the message cuts it to 100 characters.
  if (ec) throw ConnectionError("invalid address " + address.substr(0, 100), std::error_code(ec));
  // The socket, result and event are shared with the connect task rather than owned by this frame.
  auto socket = std::make_shared<tcp::socket>(executor);
  auto result = std::make_shared<boost::system::error_code>();
  auto done = std::make_shared<utils::Event>();
  // connection_latency_ spans from here to a completed connect, timeouts excluded.
  const double started = clock.monotonic();
  bool connected = false;
  {
    utils::TaskGroup connecting(executor);
    connecting.spawn(connect_socket(socket, tcp::endpoint(ip, server.second), result, done));
    connected = co_await wait_for(*done, clock, connect_timeout);
  }
  const std::string where = server.first + ":" + std::to_string(server.second);
  if (!connected) {
    boost::system::error_code ignored;
    // The half-open socket is closed before the timeout is reported.
    socket->close(ignored);
    throw TimeoutError(fmt::format("timed out connecting to {} after {:g}s", where, connect_timeout));
  }
  // The connect finished in time, but with an error.
  if (*result) throw ConnectionError("could not connect to " + where + ": " + result->message(), std::error_code(*result));
  auto session = std::make_shared<ClientSession>(std::move(*socket), std::move(server), std::move(options),
                                                 std::move(on_notification), std::move(on_lost));
  // Latency is recorded before start() so it is already in place once the session runs.
  session->connection_latency_ = clock.monotonic() - started;
  session->start();
  co_return session;
}

std::string ClientSession::server_text() const { return server_.first + ":" + std::to_string(server_.second); }

void ClientSession::detach() noexcept {
  // After this, no notification or loss is reported to the former owner.
  on_notification_ = nullptr;
  on_lost_ = nullptr;
}

Awaitable<void> ClientSession::acquire() {
  // The fast path is taken only when nobody is queued, so a new caller cannot take a permit ahead
  // of a waiter.
  if (permits_ > 0 && permit_waiters_.empty()) {
    --permits_;
    co_return;
  }
  co_await permit_waiters_.wait();  // release() hands its permit straight to us
}

void ClientSession::release() noexcept {
  // A woken waiter receives this permit directly, so the count stays the same; with no waiter, the
  // permit returns to the pool.
  if (!permit_waiters_.notify_one()) ++permits_;
}

Awaitable<json> ClientSession::timed_request(std::string method, json args, double limit) {
  // self keeps the session alive across suspensions.
  auto self = shared_from_this();
  PendingRequest pending = co_await begin_request(method, std::move(args));
  auto settled = settled_event(pending);
  // wait_for gives false when limit passes before the answer settles.
  bool answered = co_await wait_for(*settled, clock(), limit);
  if (!answered) {
    VLOG_WARNING(logger(), "timeout sending {} to {}", method, server_text());
    throw TimeoutError("timeout sending " + method + " to " + server_text());
  }
  // The answer has settled, so this yields its result or rethrows its error.
  json result = co_await pending.wait();
  co_return result;
}

Awaitable<json> ClientSession::patient_request(std::string method, json args) {
  auto self = shared_from_this();
  PendingRequest pending = co_await begin_request(method, std::move(args));
  const double sent = clock().monotonic();
  auto settled = settled_event(pending);
  while (!settled->is_set()) {
    // Silence is counted from the later of the request and the last bytes the server sent:
    // a server busy with a long answer still sends notifications and other answers.
    const double silent_since = std::max(sent, last_packet());
    // E.g. with a timeout of 30, sent at 100, last packet at 120 and now 140: left = 120 + 30 -
    // 140 = 10.
    const double left = silent_since + options_.timeout - clock().monotonic();
    if (left <= 0) {
      VLOG_WARNING(logger(), "timeout sending {} to {}:{}", method, server_.first, server_.second);
      throw TimeoutError("timeout sending " + method + " to " + server_text());
    }
    // Wakes on settlement or when left runs out; the loop then recomputes left, since packets may
    // have arrived meanwhile.
    co_await wait_for(*settled, clock(), left);
  }
  json result = co_await pending.wait();
  co_return result;
}

Awaitable<json> ClientSession::send_request(std::string method, json args) {
  // The handshake is bounded by a fixed timeout rather than by silence, and goes through
  // send_request_within so its response time is recorded.
  if (method == "server.version") {
    json answer = co_await send_request_within(std::move(method), std::move(args), options_.timeout);
    co_return answer;
  }
  auto self = shared_from_this();
  co_await acquire();
  // The permit is held for the whole request and returned on every exit from this scope.
  Permit permit(*this);
  const json sent_args = args;  // for the log line of a reset connection
  json result;
  std::exception_ptr failure;
  try {
    result = co_await patient_request(method, std::move(args));
  } catch (...) {
    failure = std::current_exception();
  }
  // raise() logs the failure by kind, may abort the connection, and always rethrows.
  if (failure) raise(failure, method, sent_args);
  co_return result;
}

Awaitable<json> ClientSession::send_request_within(std::string method, json args, double limit) {
  auto self = shared_from_this();
  co_await acquire();
  Permit permit(*this);
  const json sent_args = args;
  json result;
  std::exception_ptr failure;
  const double started = clock().monotonic();
  try {
    result = co_await timed_request(method, std::move(args), limit);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) raise(failure, method, sent_args);
  // Only handshake round trips feed the response-time average.
  if (method == "server.version") record_response_time(clock().monotonic() - started);
  co_return result;
}

void ClientSession::raise(std::exception_ptr failure, const std::string& method, const json& args) {
  try {
    // An exception of any other type is not caught below and propagates unchanged.
    std::rethrow_exception(failure);
  } catch (const CodeMessageError& e) {
    VLOG_INFO(logger(), "Wallet server ({}:{}) returned an error. Code: {} Message: {}", server_.first,
              server_.second, e.code(), e.what());
    throw;
  } catch (const ConnectionError& e) {
    VLOG_INFO(logger(), "connection to {}:{} lost", server_.first, server_.second);
    // Only a reset logs the size of the serialized arguments.
    if (e.code().value() == ECONNRESET)
      VLOG_INFO(logger(), "reset sending {} with {} bytes of arguments to {}", method, args.dump().size(),
                server_text());
    // The session is aborted before the error reaches the caller.
    abort();
    throw;
  } catch (const TimeoutError&) {
    if (is_closing()) {  // the connection closed under the request
      VLOG_INFO(logger(), "connection to {}:{} lost", server_.first, server_.second);
      abort();
    }
    throw;
  }
}

// Running mean of the samples: after 0.2 and 0.4, it is 0.2 + (0.4 - 0.2) / 2 = 0.3.
void ClientSession::record_response_time(double elapsed) {
  ++samples_;
  response_time_ = response_time_ ? *response_time_ + (elapsed - *response_time_) / static_cast<double>(samples_)
                                  : elapsed;
}

Awaitable<json> ClientSession::ensure_server_version(double limit) {
  json args = json::array();
  // The client's protocol version is sent in both argument positions.
  args.push_back(kClientProtocolVersion);
  args.push_back(kClientProtocolVersion);
  json answer = co_await send_request_within("server.version", std::move(args), limit);
  auto version = parse_server_version(answer);
  // An answer that does not parse counts as incompatible too.
  if (!version || !is_compatible_server_version(*version))
    throw error::IncompatibleWalletServerError(server_.first, server_.second);
  co_return answer;
}

Awaitable<json> ClientSession::handle_request(Request request) {
  // Only notifications are served, and only while a handler is attached; any other request is
  // answered METHOD_NOT_FOUND.
  if (!request.is_notification() || !on_notification_)
    throw RPCError(JSONRPC::METHOD_NOT_FOUND, "unknown method");
  auto handler = on_notification_;  // may detach us while it runs
  handler(request.method, request.args);
  co_return json();
}

void ClientSession::on_connection_lost() {
  // The latency and response-time statistics describe a live connection, so they are cleared when
  // it is lost.
  response_time_.reset();
  samples_ = 0;
  connection_latency_.reset();
  if (on_lost_) {
    // The handler is moved out and cleared before it runs, so it is called at most once per
    // session, even if it re-enters.
    auto handler = std::move(on_lost_);
    on_lost_ = nullptr;
    handler(*this);
  }
}

}  // namespace vorn::wallet::rpc
