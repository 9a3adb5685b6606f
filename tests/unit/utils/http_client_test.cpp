/*
 * Tests the HTTP client against a real loopback server that runs on a background thread and is
 * shared by the whole suite. Each test builds an HttpRequest, sends it with http_request_blocking
 * or with the pool-based http_request, and checks the status, body and headers. The echo route
 * writes the request line and headers into its reply body, so the tests can inspect how the client
 * encoded its request. Malformed headers, methods and cookies must be refused before anything is
 * sent.
 */
#include "utils/http_client.h"

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async_support.h"

namespace vorn::utils {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

// A loopback HTTP server on its own thread. Routes:
//   /echo...         200, body = method, target, then every request header, then the body
//   /status/404      404 with a header
//   /redirect        302 to /echo
//   /big?n=N         N bytes with Content-Length; /chunked?n=N the same, chunked
//   /slow            answers after 10 s
class TestServer {
 public:
  // Port 0 lets the system pick a free port, which url reads back from the acceptor. The accept
  // loop is spawned before the thread starts, so run has work and does not return at once.
  TestServer() : acceptor_(context_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(context_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }
  ~TestServer() {
    // stop makes run return even while the accept loop and any slow timer are still pending, so
    // join does not hang.
    context_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }

 private:
  // Accepts forever and spawns one detached session per connection, so a slow route does not block
  // other clients.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(context_, session(std::move(socket)), asio::detached);
    }
  }

  // Parses the digits after the first n= in the target; /big?n=1001 gives 1001.
  static std::size_t size_param(const std::string& target) {
    return std::stoul(target.substr(target.find("n=") + 2));
  }

  asio::awaitable<void> session(tcp::socket socket) {
    boost::beast::flat_buffer buffer;
    // The loop serves several requests on a kept-alive connection. The buffer lives across
    // iterations because it may already hold bytes of the next request.
    for (;;) {
      http::request<http::string_body> request;
      co_await http::async_read(socket, buffer, request, asio::use_awaitable);
      const std::string target(request.target());
      http::response<http::string_body> response{http::status::ok, request.version()};
      // The reply mirrors the client's keep-alive choice, and the session ends after replying only
      // when the client did not ask to keep the connection.
      response.keep_alive(request.keep_alive());
      if (target.starts_with("/echo")) {
        // Echo body layout: a line with the method and target, one Name: value line per header, a
        // blank line, then the raw body; the tests match on these separators.
        std::string body = std::string(request.method_string()) + " " + target + "\n";
        for (const auto& field : request) body += std::string(field.name_string()) + ": " + std::string(field.value()) + "\n";
        body += "\n" + request.body();
        response.body() = body;
      } else if (target == "/status/404") {
        response.result(http::status::not_found);
        response.set("X-Reason", "nothing here");
        response.body() = "missing";
      } else if (target == "/redirect") {
        response.result(http::status::found);
        // A relative Location, so the client must resolve it against the first URL. The extra
        // header lets tests see whether the redirect's headers leak into the final response.
        response.set(http::field::location, "/echo/after-redirect");
        response.set("X-From-Redirect", "yes");
      } else if (target.starts_with("/big")) {
        response.body() = std::string(size_param(target), 'x');
      } else if (target.starts_with("/chunked")) {
        response.body() = std::string(size_param(target), 'x');
        // A chunked reply carries no Content-Length, so the client can only enforce a size cap
        // while it is reading.
        response.chunked(true);
      } else if (target == "/slow") {
        // Ten seconds is far past the 0.2-second timeout used below; afterwards the reply goes out
        // as an empty 200.
        asio::steady_timer timer(context_, std::chrono::seconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      } else {
        response.result(http::status::bad_request);
      }
      // prepare_payload sets Content-Length, or chunked transfer, from the body; for missing that
      // is 7, which one test checks.
      response.prepare_payload();
      co_await http::async_write(socket, response, asio::use_awaitable);
      if (!request.keep_alive()) co_return;
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  // One server serves the whole suite: it is created before the first test and deleted after the
  // last, so all tests share its port and thread.
  static void SetUpTestSuite() { server_ = new TestServer; }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string url(const std::string& path) { return server_->url(path); }

  static HttpRequest get(const std::string& path) {
    HttpRequest request;
    request.url = url(path);
    request.timeout = 10;
    return request;
  }

  static bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  static TestServer* server_;
};
TestServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, QueryParametersAreEncodedAndAppended) {
  auto request = get("/echo?x=1");
  request.params = {{"q", "hello world&more"}, {"\xc3\xa9", "="}, {"empty", ""}};
  const auto response = http_request_blocking(request);
  EXPECT_EQ(response.status, 200);
  // Params follow the existing query after an ampersand and are form-encoded: a space becomes
  // plus, & and = are percent-encoded, non-ASCII bytes become %XX, and an empty value stays as
  // name=.
  EXPECT_TRUE(response.body.starts_with("GET /echo?x=1&q=hello+world%26more&%C3%A9=%3D&empty=\n")) << response.body;
}

TEST_F(HttpClientTest, SendsHeadersCookiesBasicAuthAndJsonBody) {
  auto request = get("/echo");
  request.method = "POST";
  request.headers = {{"X-Custom", "value 1"}, {"Content-Type", "text/plain"}};
  request.cookies = {{"session", "abc"}, {"lang", "en"}};
  request.basic_auth = BasicAuth{"user", "pass"};
  // A JSON body replaces the caller's Content-Type with application/json, which is why text/plain
  // must be absent below.
  request.json(nlohmann::json{{"method", "status"}, {"params", nlohmann::json::object()}});
  const auto response = http_request_blocking(request);
  const std::string& body = response.body;
  EXPECT_TRUE(body.starts_with("POST /echo\n")) << body;
  EXPECT_TRUE(contains(body, "X-Custom: value 1\n")) << body;
  EXPECT_TRUE(contains(body, "Content-Type: application/json\n")) << body;
  EXPECT_FALSE(contains(body, "text/plain")) << body;
  // All cookies go into one header, joined by a semicolon and a space; the expected order, lang
  // then session, differs from insertion order.
  EXPECT_TRUE(contains(body, "Cookie: lang=en; session=abc\n")) << body;
  EXPECT_TRUE(contains(body, "Authorization: Basic dXNlcjpwYXNz\n")) << body;
  EXPECT_TRUE(body.ends_with("\n\n{\"method\":\"status\",\"params\":{}}")) << body;
}

TEST_F(HttpClientTest, OtherMethodsAndRawBodies) {
  auto put = get("/echo");
  put.method = "PUT";
  // The explicit length keeps the embedded NUL, so the body must go out as 9 raw bytes rather than
  // being cut at the NUL.
  put.body = std::string("raw\0bytes", 9);
  const auto body = http_request_blocking(put).body;
  EXPECT_TRUE(body.starts_with("PUT /echo\n")) << body;
  EXPECT_TRUE(body.ends_with(std::string("\n\nraw\0bytes", 11))) << body;

  // The command-line client sends its JSON with GET.
  auto get_with_body = get("/echo");
  get_with_body.json(nlohmann::json{{"method", "status"}});
  const auto echoed = http_request_blocking(get_with_body).body;
  EXPECT_TRUE(echoed.starts_with("GET /echo\n")) << echoed;
  EXPECT_TRUE(echoed.ends_with("\n\n{\"method\":\"status\"}")) << echoed;

  auto head = get("/echo");
  head.method = "HEAD";
  const auto response = http_request_blocking(head);
  EXPECT_EQ(response.status, 200);
  // HEAD gets 200 with an empty body, even though the echo route fills one in.
  EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpClientTest, ErrorStatusIsAResponseWithHeaders) {
  const auto response = http_request_blocking(get("/status/404"));
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "missing");
  // Header lookup ignores case, so x-reason finds X-Reason; an absent header gives nullopt.
  EXPECT_EQ(response.header("x-reason"), "nothing here");
  EXPECT_EQ(response.header("Content-Length"), "7");
  EXPECT_EQ(response.header("X-Absent"), std::nullopt);
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndOnlyTheFinalHeadersKept) {
  const auto followed = http_request_blocking(get("/redirect"));
  EXPECT_EQ(followed.status, 200);
  EXPECT_TRUE(followed.body.starts_with("GET /echo/after-redirect\n")) << followed.body;
  // Only the final response's headers are kept, so X-From-Redirect from the 302 is gone once the
  // redirect is followed.
  EXPECT_EQ(followed.header("X-From-Redirect"), std::nullopt);

  auto not_followed = get("/redirect");
  not_followed.follow_redirects = false;
  const auto response = http_request_blocking(not_followed);
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.header("x-from-redirect"), "yes");
}

TEST_F(HttpClientTest, BodyLargerThanTheCapFails) {
  for (const char* path : {"/big?n=1000", "/chunked?n=1000"}) {
    auto request = get(path);
    // A body of exactly the cap is accepted. One byte over fails for a Content-Length reply, and a
    // long chunked reply fails as well.
    request.max_body_bytes = 1000;
    EXPECT_EQ(http_request_blocking(request).body.size(), 1000u) << path;
  }
  for (const char* path : {"/big?n=1001", "/chunked?n=300000"}) {
    auto request = get(path);
    request.max_body_bytes = 1000;
    try {
      http_request_blocking(request);
      ADD_FAILURE() << path << " accepted";
    } catch (const HttpError& e) {
      EXPECT_TRUE(contains(e.what(), "larger than 1000 bytes")) << e.what();
    }
  }
}

TEST_F(HttpClientTest, TransportFailuresThrowHttpError) {
  auto slow = get("/slow");
  slow.timeout = 0.2;
  EXPECT_THROW(http_request_blocking(slow), HttpError);

  // A port nobody listens on: bound, then released.
  std::uint16_t closed_port;
  {
    asio::io_context context;
    tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The acceptor closes when this scope ends, which frees the port so a connection attempt to it
    // is refused.
    closed_port = acceptor.local_endpoint().port();
  }
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
  try {
    http_request_blocking(refused);
    ADD_FAILURE() << "connected";
  } catch (const HttpError& e) {
    // The message names the method and the URL, and HttpError is also an error::RuntimeError.
    EXPECT_TRUE(contains(e.what(), "GET http://127.0.0.1:")) << e.what();
    EXPECT_TRUE(dynamic_cast<const error::RuntimeError*>(&e));
  }

  // Non-HTTP schemes, text that does not parse as a URL, and an empty URL all fail with HttpError.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/hostname", "not a url", ""}) {
    HttpRequest request;
    request.url = url;
    EXPECT_THROW(http_request_blocking(request), HttpError) << url;
  }
}

TEST_F(HttpClientTest, MalformedRequestsAreRejectedBeforeSending) {
  auto header = get("/echo");
  // Each of these would add lines or fields on the wire: a CR LF in a header value, a space plus
  // path in the method, a semicolon in a cookie value. All are refused with ValueError.
  header.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  EXPECT_THROW(http_request_blocking(header), error::ValueError);
  auto method = get("/echo");
  method.method = "GET /other";
  EXPECT_THROW(http_request_blocking(method), error::ValueError);
  auto cookie = get("/echo");
  cookie.cookies = {{"a", "1; b=2"}};
  EXPECT_THROW(http_request_blocking(cookie), error::ValueError);
}

TEST_F(HttpClientTest, AsyncRequestRunsOnThePool) {
  asio::io_context context;
  // A single-thread pool does the request while the io_context only awaits the result.
  asio::thread_pool pool(1);
  auto request = get("/echo");
  request.params = {{"via", "pool"}};
  const auto response = test::run(context, http_request(pool, request));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.starts_with("GET /echo?via=pool\n")) << response.body;

  auto failing = get("/big?n=10");
  failing.max_body_bytes = 5;
  // A failure on the pool reaches the awaiting caller as HttpError, just as it does in the
  // blocking call.
  EXPECT_THROW(test::run(context, http_request(pool, failing)), HttpError);
}

}  // namespace
}  // namespace vorn::utils
