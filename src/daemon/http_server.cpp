#include "daemon/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>

#include "utils/exceptions.h"
#include "utils/log.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace vorn::daemon {

namespace {
auto logger() {
  static auto l = log::get("vorn.daemon.http");
  return l;
}

// Time allowed to hand a response to a client that is slow to read it.
constexpr std::chrono::seconds kWriteTimeout{60};
// How often connections are checked against their deadlines.
constexpr std::chrono::seconds kSweepPeriod{1};

// A field holding one of these would end the head early: a forged field, or a split response.
bool breaks_head(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool head_is_safe(const HttpResponse& response) {
  for (const auto& field : response.base())
    if (breaks_head(field.name_string()) || breaks_head(field.value())) return false;
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool expects_continue(const HttpRequest& request) {
  auto it = request.find(http::field::expect);
  if (it == request.end() || request.version() < 11) return false;
  std::string_view value = it->value();
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return iequals(value, "100-continue");
}

// Events that would flood the log when they repeat (accept failing for want of descriptors,
// refused connections): the first is written at once, then one line per interval with the count.
struct RepeatedEvent {
  Clock::time_point next_report{};
  std::uint64_t since_report = 0;
  // Whether to write a line now; `since` is then the number of events not yet reported.
  bool report(std::chrono::seconds interval, std::uint64_t& since) {
    ++since_report;
    auto now = Clock::now();
    if (now < next_report) return false;
    next_report = now + interval;
    since = since_report - 1;
    since_report = 0;
    return true;
  }
};

std::string more_since(std::uint64_t since) {
  return since ? fmt::format(" ({} more since the last report)", since) : std::string();
}

// Status line, fields and the blank line of a response, in one piece: one write per response.
std::string serialize_head(const HttpResponse& response) {
  std::string head;
  head.reserve(256);
  head += response.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(response.result_int());
  head += ' ';
  head += http::obsolete_reason(response.result());
  head += "\r\n";
  for (const auto& field : response.base()) {
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}
}  // namespace

void use_origin_form(HttpRequest& request) {
  std::string_view target = request.target();
  auto scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || target.empty() || target.front() == '/') return;
  std::string_view scheme = target.substr(0, scheme_end);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) return;
  std::string_view rest = target.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string path = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (path.front() != '/') path.insert(path.begin(), '/');
  if (auto hash = path.find('#'); hash != std::string::npos) path.resize(hash);
  std::string host(authority);
  // The authority of the target replaces any Host field the client sent.
  request.set(http::field::host, host);
  request.target(path);
}

struct HttpServer::State : std::enable_shared_from_this<State> {
  // Shared by the connection's serving task and its disconnect watcher, so whichever ends
  // last releases it.
  struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    asio::cancellation_signal cancel;
    bool busy = false;                            // a request is being handled or answered
    Clock::time_point deadline = Clock::time_point::max();  // the sweeper closes it after this
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  // The read-ahead that notices a client hanging up while its request is handled.
  struct DisconnectWatch {
    bool stop = false;     // the request has been handled
    bool reading = false;  // a read is in flight
    std::optional<asio::steady_timer> finished;  // set by whoever waits for the read to end
  };
  // Bytes a client may pipeline behind a request being handled before we stop watching.
  static constexpr std::size_t kMaxPipelinedBytes = 64 * 1024;

  // What a request's body counts against the bound shared by every body being received.
  struct BodyReservation {
    explicit BodyReservation(State& s) : state(s) {}
    ~BodyReservation() { state.bodies_held -= held; }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    bool grow_to(std::uint64_t bytes) {
      if (bytes <= held) return true;
      if (state.bodies_held - held + bytes > state.limits.bodies_limit) return false;
      state.bodies_held += bytes - held;
      held = bytes;
      return true;
    }
    State& state;
    std::uint64_t held = 0;
  };

  State(asio::any_io_executor ex, std::string n, HttpHandler h, HttpServerLimits l)
      : executor(ex), name(std::move(n)), handler(std::move(h)), limits(l), acceptor(ex), drained(ex), sweep(ex) {}

  asio::any_io_executor executor;
  std::string name;
  HttpHandler handler;
  HttpServerLimits limits;
  tcp::acceptor acceptor;
  std::list<ConnectionPtr> connections;
  bool closing = false;
  asio::steady_timer drained;  // woken whenever a connection ends during shut-down
  asio::steady_timer sweep;
  bool sweeping = false;  // the sweep runs only while there are connections
  std::uint64_t bodies_held = 0;
  RepeatedEvent accept_failures, refused_connections, refused_bodies;

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (closing || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        // Out of descriptors and the like: keep serving the connections we have, and say so
        // once in a while rather than at every retry.
        std::uint64_t since = 0;
        if (accept_failures.report(limits.refusal_log_interval, since))
          VLOG_WARNING(logger(), "{} server accept failed: {}{}", name, ec.message(), more_since(since));
        asio::steady_timer pause(executor, std::chrono::milliseconds(50));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      if (connections.size() >= limits.max_connections) {
        socket.close(ec);
        std::uint64_t since = 0;
        if (refused_connections.report(limits.refusal_log_interval, since))
          VLOG_WARNING(logger(), "{} server refused a connection: {} are open, the most it keeps{}", name,
                       connections.size(), more_since(since));
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      auto conn = connections.emplace_back(std::make_shared<Connection>(std::move(socket)));
      auto it = std::prev(connections.end());
      if (!sweeping) {
        sweeping = true;
        asio::co_spawn(executor, sweep_loop(), asio::detached);
      }
      asio::co_spawn(executor, serve(conn),
                     asio::bind_cancellation_slot(conn->cancel.slot(), [self, it](std::exception_ptr) {
                       boost::system::error_code ignored;
                       (*it)->socket.close(ignored);
                       self->connections.erase(it);
                       if (self->closing) self->drained.cancel();
                     }));
    }
  }

  // One timer for all connections instead of one per read and write: idle keep-alive
  // connections, stalled requests and clients that stop reading are closed here. It sleeps
  // for good when the last connection is gone, so an idle service does not wake up.
  asio::awaitable<void> sweep_loop() {
    auto self = shared_from_this();
    while (!closing && !connections.empty()) {
      sweep.expires_after(kSweepPeriod);
      boost::system::error_code ec;
      co_await sweep.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closing) break;
      auto now = Clock::now();
      for (auto& conn : connections) {
        if (conn->deadline <= now) {
          conn->deadline = Clock::time_point::max();
          conn->socket.close(ec);
        }
      }
    }
    sweeping = false;
  }

  static HttpResponse plain_response(http::status status, unsigned version, std::string body) {
    HttpResponse res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  }

  asio::awaitable<boost::system::error_code> write(Connection& conn, const HttpResponse& given) {
    const HttpResponse* response = &given;
    std::optional<HttpResponse> replacement;
    if (!head_is_safe(given)) {
      VLOG_ERROR(logger(), "{} server refused to send a response field holding CR, LF or NUL", name);
      replacement = plain_response(http::status::internal_server_error, given.version(), "Internal error.\n");
      replacement->keep_alive(given.keep_alive());
      replacement->prepare_payload();
      response = &*replacement;
    }
    conn.deadline = Clock::now() + kWriteTimeout;
    std::string head = serialize_head(*response);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(response->body())};
    boost::system::error_code ec;
    co_await asio::async_write(conn.socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    conn.deadline = Clock::time_point::max();
    co_return ec;
  }

  // End of stream or an error while a request is handled means the client left: the
  // handling is cancelled. Bytes that arrive meanwhile (a pipelined request) stay buffered.
  static void watch_for_disconnect(ConnectionPtr conn, std::shared_ptr<DisconnectWatch> watch) {
    if (watch->stop || conn->buffer.size() >= kMaxPipelinedBytes) {
      if (watch->finished) watch->finished->cancel();
      return;
    }
    watch->reading = true;
    conn->socket.async_read_some(conn->buffer.prepare(4096),
                                 [conn, watch](const boost::system::error_code& ec, std::size_t n) {
                                   watch->reading = false;
                                   conn->buffer.commit(n);
                                   if (ec) {
                                     if (ec != asio::error::operation_aborted && !watch->stop)
                                       conn->cancel.emit(asio::cancellation_type::all);
                                     if (watch->finished) watch->finished->cancel();
                                     return;
                                   }
                                   watch_for_disconnect(conn, watch);
                                 });
  }

  // Runs the handler while watching for the client to leave; nothing when it left.
  asio::awaitable<std::optional<HttpResponse>> handle_watched(ConnectionPtr conn, HttpRequest& request) {
    auto watch = std::make_shared<DisconnectWatch>();
    // Posted: a handler that answers without waiting never starts a read at all.
    asio::post(executor, [conn, watch] { watch_for_disconnect(conn, watch); });
    std::optional<HttpResponse> response;
    std::exception_ptr failure;
    try {
      response = co_await handler(request);
    } catch (...) {
      failure = std::current_exception();
    }
    watch->stop = true;
    boost::system::error_code ec;
    if (watch->reading) {
      // The watcher's read must end before the connection reads again or goes away.
      watch->finished.emplace(executor, asio::steady_timer::time_point::max());
      conn->socket.cancel(ec);
      co_await watch->finished->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (failure) {
      if (utils::is_cancellation(failure)) co_return std::nullopt;
      VLOG_ERROR(logger(), "{} request handler failed: {}", name, utils::describe(failure));
      co_return plain_response(http::status::internal_server_error, request.version(), "Internal error.\n");
    }
    co_return response;
  }

  // A request that could not be read: when it was too large or not HTTP, say so (the
  // connection ends either way).
  asio::awaitable<void> refuse_unreadable(Connection& conn, boost::system::error_code ec) {
    std::optional<HttpResponse> refusal;
    if (ec == http::error::body_limit || ec == http::error::header_limit)
      refusal = plain_response(ec == http::error::body_limit ? http::status::payload_too_large
                                                             : http::status::request_header_fields_too_large,
                               11, "Request too large.\n");
    else if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted && ec != asio::error::eof &&
             ec != asio::error::connection_reset && ec != asio::error::bad_descriptor)
      refusal = plain_response(http::status::bad_request, 11, "Bad request: " + ec.message() + "\n");
    if (refusal) co_await refuse(conn, std::move(*refusal));
  }

  // Says why, then hangs up.
  asio::awaitable<void> refuse(Connection& conn, HttpResponse refusal) {
    conn.busy = true;
    refusal.keep_alive(false);
    co_await write(conn, refusal);
  }

  asio::awaitable<void> refuse_body(Connection& conn, std::uint64_t bytes) {
    std::uint64_t since = 0;
    if (refused_bodies.report(limits.refusal_log_interval, since))
      VLOG_WARNING(logger(), "{} server refused a request body of {} bytes: bodies being received hold {}{}", name,
                   bytes, bodies_held, more_since(since));
    co_await refuse(conn, plain_response(http::status::service_unavailable, 11,
                                         "Too many large requests at once, try again later.\n"));
  }

  asio::awaitable<void> serve(ConnectionPtr conn) {
    auto self = shared_from_this();
    // Cancellation (client gone, shut-down) must not stop the clean-up awaits below.
    co_await asio::this_coro::throw_if_cancelled(false);
    bool first_request = true;
    for (;;) {
      boost::system::error_code ec;
      // A new connection has a short while to send its request's head; a kept-alive one may
      // idle longer, but once a request begins its head must follow soon.
      if (conn->buffer.size() == 0) {
        conn->deadline = Clock::now() + (first_request ? limits.head_timeout : limits.idle_timeout);
        co_await conn->socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (!first_request) conn->deadline = Clock::now() + limits.head_timeout;
      first_request = false;
      http::request_parser<http::string_body> parser;
      parser.body_limit(limits.body_limit);
      parser.header_limit(limits.header_limit);
      co_await http::async_read_header(conn->socket, conn->buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_await refuse_unreadable(*conn, ec);
        co_return;
      }
      BodyReservation reservation(*this);  // outlives the request below, which holds the body
      if (!parser.is_done()) {
        // An announced length is what the body will take: counted before a byte of it is read.
        auto announced = parser.content_length();
        if (announced && !reservation.grow_to(*announced)) {
          co_await refuse_body(*conn, *announced);
          co_return;
        }
        if (expects_continue(parser.get())) {
          conn->deadline = Clock::now() + kWriteTimeout;
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          co_await asio::async_write(conn->socket, asio::buffer(kContinue), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        const auto body_deadline = Clock::now() + limits.idle_timeout;
        while (!parser.is_done()) {
          conn->deadline = std::min(Clock::now() + limits.body_timeout, body_deadline);
          co_await http::async_read_some(conn->socket, conn->buffer, parser,
                                         asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            co_await refuse_unreadable(*conn, ec);
            co_return;
          }
          // A chunked body counts as it grows.
          if (!announced && !reservation.grow_to(parser.get().body().capacity())) {
            co_await refuse_body(*conn, parser.get().body().size());
            co_return;
          }
        }
      }
      conn->busy = true;
      conn->deadline = Clock::time_point::max();
      HttpRequest request = parser.release();
      use_origin_form(request);
      auto response = co_await handle_watched(conn, request);
      if (!response) co_return;  // the client left, or the server is going away
      bool keep_alive = request.keep_alive() && !closing;
      response->version(request.version());
      response->keep_alive(keep_alive);
      response->prepare_payload();
      ec = co_await write(*conn, *response);
      conn->busy = false;
      if (ec || !keep_alive || closing) {
        conn->socket.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }
};

HttpServer::HttpServer(asio::any_io_executor executor, std::string name, HttpHandler handler, HttpServerLimits limits)
    : state_(std::make_shared<State>(executor, std::move(name), std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  boost::system::error_code ec;
  state_->closing = true;
  state_->acceptor.close(ec);
  state_->sweep.cancel();
  for (auto& conn : state_->connections) {
    conn->cancel.emit(asio::cancellation_type::all);
    conn->socket.close(ec);
  }
}

tcp::endpoint HttpServer::bind(const std::string& host, std::uint16_t port) {
  tcp::resolver resolver(state_->executor);
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service);
  // Prefer IPv4: that is what "localhost" means to the clients of this service.
  tcp::endpoint endpoint;
  bool found = false;
  for (const auto& r : results) {
    if (!found || (r.endpoint().address().is_v4() && !endpoint.address().is_v4())) {
      endpoint = r.endpoint();
      found = true;
    }
  }
  if (!found) throw boost::system::system_error(asio::error::host_not_found);
  auto& acceptor = state_->acceptor;
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(asio::socket_base::max_listen_connections);
  // Leave descriptors for the rest of the service (and the other listeners).
  rlimit descriptors{};
  if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
    auto share = std::max<std::size_t>(16, static_cast<std::size_t>(descriptors.rlim_cur) / 4);
    state_->limits.max_connections = std::min(state_->limits.max_connections, share);
  }
  return acceptor.local_endpoint();
}

bool HttpServer::listening() const { return state_->acceptor.is_open(); }

void HttpServer::start() { asio::co_spawn(state_->executor, state_->accept_loop(), asio::detached); }

asio::awaitable<void> HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto state = state_;
  state->closing = true;
  boost::system::error_code ec;
  state->acceptor.close(ec);
  state->sweep.cancel();
  // Idle keep-alive connections go at once; busy ones get the grace period.
  for (auto& conn : state->connections)
    if (!conn->busy) {
      conn->cancel.emit(asio::cancellation_type::all);
      conn->socket.close(ec);
    }
  auto deadline = Clock::now() + grace;
  while (!state->connections.empty() && Clock::now() < deadline) {
    state->drained.expires_at(deadline);
    co_await state->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  for (auto& conn : state->connections) {
    conn->cancel.emit(asio::cancellation_type::all);
    conn->socket.close(ec);
  }
  while (!state->connections.empty()) {
    state->drained.expires_after(std::chrono::milliseconds(100));
    co_await state->drained.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace vorn::daemon
