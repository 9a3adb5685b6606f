/*
 * Tests HttpServer over real loopback sockets: a shared handler echoes each request body back
 * after an optional delay and counts the requests it finished and the waits that were cancelled.
 * Each test binds to port 0, starts the server and hands run a client coroutine, which run spawns
 * and drives until it finishes or ten seconds pass. read_some_text, post and connect_and_send let
 * clients build raw requests and read whatever arrives until the server closes. The tests cover
 * pipelining, cancellation when a client leaves or the server shuts down, and the size, connection
 * and time limits in HttpServerLimits. They also cover Expect: 100-continue, refusal of response
 * fields holding line breaks or NULs, absolute-form targets, and how often a failing accept is
 * logged.
 */
#include "daemon/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <sstream>

#include <spdlog/sinks/ostream_sink.h>

#include "utils/log.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vorn::daemon;
using namespace std::chrono_literals;

namespace {

struct HttpServerTest : ::testing::Test {
  asio::io_context io;
  // handled counts answers produced; cancelled counts delayed handlers whose wait ended in an
  // error.
  int handled = 0, cancelled = 0;
  // Read when each request arrives, so changing it mid-test affects only later requests.
  std::chrono::milliseconds handler_delay{0};

  HttpHandler handler() {
    return [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      if (handler_delay.count()) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor, handler_delay);
        // The rethrow below keeps the cancellation going to the server after it has been counted.
        try {
          co_await t.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          ++cancelled;
          throw;
        }
      }
      ++handled;
      // The answer uses the request's HTTP version.
      HttpResponse res{boost::beast::http::status::ok, request.version()};
      res.body() = "echo:" + request.body();
      co_return res;
    };
  }

  // Runs a client coroutine against the server to completion.
  template <class F>
  void run(HttpServer& server, std::uint16_t port, F client) {
    std::exception_ptr failure;
    bool finished = false;
    // Stopping the loop on completion lets run_for return as soon as the client is done.
    asio::co_spawn(io, client(port), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      io.stop();
    });
    // Ten seconds at most; a client still running then fails the ASSERT below.
    io.run_for(10s);
    ASSERT_TRUE(finished);
    // Assertion failures inside the client count as they are, but an exception it threw is raised
    // here.
    if (failure) std::rethrow_exception(failure);
  }
};

// Reads until at least at_least bytes have arrived or the read fails, end of stream included;
// passing 1 << 20 therefore means until the server closes.
asio::awaitable<std::string> read_some_text(tcp::socket& s, std::size_t at_least) {
  std::string out;
  char chunk[4096];
  boost::system::error_code ec;
  while (out.size() < at_least) {
    std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // Appending before checking ec keeps any bytes delivered with the final error.
    out.append(chunk, n);
    if (ec) break;
  }
  co_return out;
}

// With close set the server ends the connection after answering, which lets read_some_text return.
std::string post(const std::string& body, bool close = false) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// A client connection on loopback that has sent `text`.
asio::awaitable<tcp::socket> connect_and_send(std::uint16_t port, std::string text) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  // Loopback only, at the port the test's server was bound to.
  co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
  co_return s;
}

}  // namespace

TEST_F(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  HttpServer server(io.get_executor(), "test", handler());
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    // One write carries all three requests; the last one closes the connection.
    tcp::socket s = co_await connect_and_send(p, post("one") + post("two") + post("three", true));
    std::string text = co_await read_some_text(s, 1 << 20);  // until the server closes
    auto first = text.find("echo:one"), second = text.find("echo:two"), third = text.find("echo:three");
    EXPECT_NE(first, std::string::npos);
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
    EXPECT_NE(third, std::string::npos);
  });
  EXPECT_EQ(handled, 3);
}

TEST_F(HttpServerTest, ClientLeavingCancelsItsRequest) {
  handler_delay = 5s;
  HttpServer server(io.get_executor(), "test", handler());
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    {
      tcp::socket s = co_await connect_and_send(p, post("slow"));
      // The pause lets the request reach the handler before the socket is destroyed at the end of
      // this block.
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }  // the client hangs up mid-request
    // Waits up to two seconds, 200 steps of 10 ms, for the server to cancel the handler.
    for (int i = 0; i < 200 && cancelled == 0; ++i) {
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await server.shutdown();
  });
  EXPECT_EQ(cancelled, 1);
  // The delayed handler never got to answer.
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, OversizedBodyRefusedAndShutdownCancelsBusyRequests) {
  // A 16-byte body limit, so the 100-byte body below is refused.
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.body_limit = 16});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_and_send(p, post(std::string(100, 'x')));
    std::string text = co_await read_some_text(s, 1 << 20);
    // rfind at position 0 checks that the reply starts with this status line.
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text;

    // Applies only to the next request, as the handler reads the delay when it is called.
    handler_delay = 5s;
    tcp::socket busy = co_await connect_and_send(p, post("slow"));
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await server.shutdown(100ms);  // the grace runs out: the busy request is cancelled
    // After shutdown the server no longer accepts connections.
    EXPECT_FALSE(server.listening());
  });
  EXPECT_EQ(cancelled, 1);
}

TEST_F(HttpServerTest, IdleConnectionsAreClosed) {
  // One second without traffic closes the connection.
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.idle_timeout = std::chrono::seconds(1)});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_and_send(p, post("once"));
    // The answer, then nothing more: the server hangs up once the connection has idled.
    std::string text = co_await read_some_text(s, 1 << 20);
    EXPECT_NE(text.find("echo:once"), std::string::npos);
  });
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  // Three connections at most; a fourth is closed at once.
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.max_connections = 3});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    std::vector<tcp::socket> held;
    // Sending nothing keeps these three open and holding every place.
    for (int i = 0; i < 3; ++i) held.push_back(co_await connect_and_send(p, ""));
    {
      tcp::socket extra = co_await connect_and_send(p, post("refused"));
      EXPECT_EQ(co_await read_some_text(extra, 1 << 20), "");  // closed without an answer
    }
    held.front().close();  // a place frees up
    // The server learns of the close asynchronously, so the served request is retried up to 100
    // times, 10 ms apart, until an answer comes back.
    for (int i = 0; i < 100; ++i) {
      tcp::socket s = co_await connect_and_send(p, post("served", true));
      if (!(co_await read_some_text(s, 1 << 20)).empty()) break;
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  // Only the request sent once a place was free reached the handler.
  EXPECT_EQ(handled, 1);
}

TEST_F(HttpServerTest, RequestHeadHasAShortDeadline) {
  // Kept-alive connections may idle for long; a new or slow one must send its head soon.
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.head_timeout = 1s});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    // One client sends nothing; the other sends a head without the blank line that ends it.
    tcp::socket silent = co_await connect_and_send(p, "");
    tcp::socket slow = co_await connect_and_send(p, "POST / HTTP/1.1\r\nHost: x\r\n");
    // Both are closed without an answer once the one-second head deadline passes.
    EXPECT_EQ(co_await read_some_text(silent, 1 << 20), "");
    EXPECT_EQ(co_await read_some_text(slow, 1 << 20), "");
  });
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, BodiesInFlightShareOneBound) {
  // All bodies being received share one 1000-byte bound.
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.bodies_limit = 1000});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    auto head = [](std::size_t length) {
      return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    // Declares 800 bytes but sends only 100, so 800 is taken from the shared bound while the rest
    // is awaited.
    tcp::socket large = co_await connect_and_send(p, head(800) + std::string(100, 'a'));
    asio::steady_timer t(io, 100ms);
    co_await t.async_wait(asio::use_awaitable);
    {
      // 800 plus 300 would exceed 1000, so this one is refused with 503.
      tcp::socket refused = co_await connect_and_send(p, head(300));
      std::string text = co_await read_some_text(refused, 1 << 20);
      EXPECT_EQ(text.rfind("HTTP/1.1 503", 0), 0u) << text;
    }
    // Chunked bodies count as they grow.
    {
      // A chunk of hex 190, 400 bytes, would bring the total to 1200, over the bound.
      tcp::socket chunked = co_await connect_and_send(
          p, "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n190\r\n" + std::string(400, 'c') + "\r\n");
      std::string text = co_await read_some_text(chunked, 1 << 20);
      EXPECT_EQ(text.rfind("HTTP/1.1 503", 0), 0u) << text;
    }
    // The other 700 bytes complete the 800-byte body.
    co_await asio::async_write(large, asio::buffer(std::string(700, 'a')), asio::use_awaitable);
    // The answer is "echo:" plus the 800-byte body, so at least 805 bytes.
    std::string answer = co_await read_some_text(large, 5 + 800);
    EXPECT_NE(answer.find("echo:aaa"), std::string::npos);
    // Its share is back: the same body fits now.
    tcp::socket later = co_await connect_and_send(p, post(std::string(300, 'b'), true));
    EXPECT_NE((co_await read_some_text(later, 1 << 20)).find("echo:bbb"), std::string::npos);
  });
  EXPECT_EQ(handled, 2);
}

TEST_F(HttpServerTest, ExpectContinueIsAnswered) {
  HttpServer server(io.get_executor(), "test", handler());
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_and_send(
        p, "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    // 25 bytes is exactly the interim status line and the blank line after it.
    std::string interim = co_await read_some_text(s, 25);
    EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
    // The four bytes announced by Content-Length, sent only after the interim answer.
    co_await asio::async_write(s, asio::buffer(std::string("body")), asio::use_awaitable);
    std::string text = co_await read_some_text(s, 1 << 20);
    EXPECT_EQ(text.rfind("HTTP/1.1 200", 0), 0u) << text;
    EXPECT_NE(text.find("echo:body"), std::string::npos);
  });
}

TEST_F(HttpServerTest, ResponseFieldsThatWouldSplitTheHeadAreRefused) {
  std::string injected;
  HttpServer server(io.get_executor(), "test", [&](HttpRequest& request) -> asio::awaitable<HttpResponse> {
    HttpResponse res{boost::beast::http::status::ok, request.version()};
    res.set("X-Test", injected);
    res.body() = "fine";
    co_return res;
  });
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    // A CR LF followed by a new field, a bare LF, an embedded NUL, and a blank line followed by a
    // second status line.
    for (std::string value : {std::string("a\r\nSet-Cookie: s=1"), std::string("a\nb"), std::string("a\0b", 3),
                              std::string("a\r\n\r\nHTTP/1.1 200 OK")}) {
      injected = value;
      tcp::socket s = co_await connect_and_send(p, post("x", true));
      std::string text = co_await read_some_text(s, 1 << 20);
      // The whole response is replaced by a 500, so neither the injected field nor the body gets
      // out.
      EXPECT_EQ(text.rfind("HTTP/1.1 500", 0), 0u) << text;
      EXPECT_EQ(text.find("Set-Cookie"), std::string::npos);
      EXPECT_EQ(text.find("fine"), std::string::npos);
    }
    injected = "plain value";
    tcp::socket s = co_await connect_and_send(p, post("x", true));
    // A value without control characters goes out as given.
    EXPECT_NE((co_await read_some_text(s, 1 << 20)).find("X-Test: plain value"), std::string::npos);
  });
}

TEST(HttpOriginForm, AbsoluteTargetsBecomePathAndHost) {
  struct Case {
    const char* target;
    const char* path;
    const char* host;
  };
  // http targets in any letter case lose scheme, user info and fragment; their authority becomes
  // the Host; an empty path becomes "/" with the query kept. Origin-form targets and other schemes
  // stay as they are, keeping the given Host.
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:5279/vornapi", "/vornapi", "127.0.0.1:5279"},
                                         {"HTTP://Localhost:1", "/", "Localhost:1"},
                                         {"http://[::1]:5279/?x=1", "/?x=1", "[::1]:5279"},
                                         {"http://u:p@host:1/a#frag", "/a", "host:1"},
                                         {"http://h?q", "/?q", "h"},
                                         {"/vornapi", "/vornapi", "given"},
                                         {"/x?u=http://y/", "/x?u=http://y/", "given"},
                                         {"ftp://h/x", "ftp://h/x", "given"}}) {
    // 11 is HTTP/1.1 in Beast's version numbering.
    HttpRequest request{boost::beast::http::verb::post, c.target, 11};
    request.set(boost::beast::http::field::host, "given");
    use_origin_form(request);
    EXPECT_EQ(request.target(), c.path) << c.target;
    EXPECT_EQ(request[boost::beast::http::field::host], c.host) << c.target;
  }
}

TEST_F(HttpServerTest, PersistentAcceptFailureIsLoggedOncePerInterval) {
  std::ostringstream lines;
  // Log lines go only to this stream so the failure reports can be counted.
  vorn::log::configure({.console = false, .sinks = {std::make_shared<spdlog::sinks::ostream_sink_mt>(lines)}});
  HttpServer server(io.get_executor(), "test", handler());
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  std::vector<tcp::socket> clients;
  // The client sockets are opened before the limit is lowered, so they already hold their
  // descriptors.
  for (int i = 0; i < 3; ++i) clients.emplace_back(io).open(tcp::v4());
  // No descriptor left for the server to accept with: the lowest free number is over the limit.
  int lowest_free = 0;
  while (::fcntl(lowest_free, F_GETFD) != -1) ++lowest_free;
  // The old limit is kept so it can be put back later.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  // With the limit at the lowest free number, no further descriptor can be created, so every
  // accept fails.
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    for (auto& c : clients) co_await c.async_connect({asio::ip::make_address("127.0.0.1"), p}, asio::use_awaitable);
    asio::steady_timer t(io, 1500ms);  // some thirty failed attempts
    co_await t.async_wait(asio::use_awaitable);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Once descriptors are back, the waiting connections are served.
    co_await asio::async_write(clients[0], asio::buffer(post("late", true)), asio::use_awaitable);
    EXPECT_NE((co_await read_some_text(clients[0], 1 << 20)).find("echo:late"), std::string::npos);
  });
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // Logging back to the default configuration before the captured text is checked.
  vorn::log::configure({});
  std::string text = lines.str();
  std::size_t reports = 0;
  // Counts every occurrence of the failure message in the captured log.
  for (auto at = text.find("accept failed"); at != std::string::npos; at = text.find("accept failed", at + 1)) ++reports;
  EXPECT_EQ(reports, 1u) << text;
}
