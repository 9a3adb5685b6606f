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

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace vorn::daemon;
using namespace std::chrono_literals;

namespace {

struct HttpServerTest : ::testing::Test {
  asio::io_context io;
  int handled = 0, cancelled = 0;
  std::chrono::milliseconds handler_delay{0};

  HttpHandler handler() {
    return [this](HttpRequest& request) -> asio::awaitable<HttpResponse> {
      if (handler_delay.count()) {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer t(executor, handler_delay);
        try {
          co_await t.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
          ++cancelled;
          throw;
        }
      }
      ++handled;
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
    asio::co_spawn(io, client(port), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
      io.stop();
    });
    io.run_for(10s);
    ASSERT_TRUE(finished);
    if (failure) std::rethrow_exception(failure);
  }
};

asio::awaitable<std::string> read_some_text(tcp::socket& s, std::size_t at_least) {
  std::string out;
  char chunk[4096];
  boost::system::error_code ec;
  while (out.size() < at_least) {
    std::size_t n = co_await s.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    out.append(chunk, n);
    if (ec) break;
  }
  co_return out;
}

std::string post(const std::string& body, bool close = false) {
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (close ? "Connection: close\r\n" : "") + "\r\n" + body;
}

// A client connection on loopback that has sent `text`.
asio::awaitable<tcp::socket> connect_and_send(std::uint16_t port, std::string text) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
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
      asio::steady_timer t(io, 50ms);
      co_await t.async_wait(asio::use_awaitable);
    }  // the client hangs up mid-request
    for (int i = 0; i < 200 && cancelled == 0; ++i) {
      asio::steady_timer t(io, 10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await server.shutdown();
  });
  EXPECT_EQ(cancelled, 1);
  EXPECT_EQ(handled, 0);
}

TEST_F(HttpServerTest, OversizedBodyRefusedAndShutdownCancelsBusyRequests) {
  HttpServer server(io.get_executor(), "test", handler(), HttpServerLimits{.body_limit = 16});
  auto port = server.bind("127.0.0.1", 0).port();
  server.start();
  run(server, port, [&](std::uint16_t p) -> asio::awaitable<void> {
    tcp::socket s = co_await connect_and_send(p, post(std::string(100, 'x')));
    std::string text = co_await read_some_text(s, 1 << 20);
    EXPECT_EQ(text.rfind("HTTP/1.1 413", 0), 0u) << text;

    handler_delay = 5s;
    tcp::socket busy = co_await connect_and_send(p, post("slow"));
    asio::steady_timer t(io, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    co_await server.shutdown(100ms);  // the grace runs out: the busy request is cancelled
    EXPECT_FALSE(server.listening());
  });
  EXPECT_EQ(cancelled, 1);
}

TEST_F(HttpServerTest, IdleConnectionsAreClosed) {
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
