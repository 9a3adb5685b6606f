// The wallet's session rules against a scripted server on loopback TCP, with time driven
// by a manual clock.
#include "wallet/rpc/client_session.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "error/errors.h"
#include "utils/clock.h"

namespace vorn::wallet::rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Collects a spawned coroutine's outcome; spawn() gives the completion handler a shared_ptr to it,
// so the result stays valid whichever of the test or the handler lets go last.
struct Result {
  bool done = false;
  json value;
  std::exception_ptr error;

  std::string error_text() const {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // True only when an error is stored and it is an E or derives from one; any other exception type
  // gives false.
  template <typename E>
  bool failed_with() const {
    if (!error) return false;
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

class ClientSessionTest : public ::testing::Test {
 protected:
  utils::ManualClock clock;  // outlives the loop: coroutines it destroys leave the clock's list
  asio::io_context io;
  // Port 0 lets the system choose a free port, which connect() reads back through
  // local_endpoint().
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  tcp::socket peer{io};
  std::string peer_buffer;
  std::vector<std::string> notifications;
  int lost = 0;

  std::shared_ptr<ClientSession> connect(double timeout = 30, std::size_t concurrency = 30) {
    ClientOptions options;
    options.timeout = timeout;
    options.concurrency = concurrency;
    options.session.clock = &clock;
    tcp::socket client(io);
    // The blocking connect completes before accept() is called because the listening socket's
    // backlog finishes the handshake; accept() then hands back the server side as peer.
    client.connect(acceptor.local_endpoint());
    peer = acceptor.accept();
    auto on_notification = [this](const std::string& method, const json& args) {
      // Throwing for every method except the header subscription is how the session meets an
      // unknown notification, which the Notifications test expects to be counted as an error.
      if (method != "blockchain.headers.subscribe") throw RPCError(JSONRPC::METHOD_NOT_FOUND, "unknown");
      notifications.push_back(args.dump());
    };
    // The loss callback only counts its calls; LostConnection expects exactly one per lost
    // connection.
    auto session = std::make_shared<ClientSession>(std::move(client), conf::Server{"hub.test", 50001}, options,
                                                   on_notification, [this](ClientSession&) { ++lost; });
    session->start();
    return session;
  }

  template <typename Predicate>
  bool run_until(Predicate done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      io.restart();
      io.run_one_for(5ms);
    }
    return true;
  }
  // Lets everything that is ready run, without real time passing.
  void settle() {
    // poll() runs only handlers that are ready and never waits; 50 rounds let handlers that queue
    // more work finish, and restart() clears the stopped state that poll() leaves.
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.poll();
    }
  }
  // Any timers on the manual clock that fall due are then run by settle(), with no real time
  // passing.
  void advance(double seconds) {
    clock.advance(seconds);
    settle();
  }

  std::shared_ptr<Result> spawn(asio::awaitable<json> task) {
    auto result = std::make_shared<Result>();
    asio::co_spawn(io, std::move(task), [result](std::exception_ptr error, json value) {
      result->done = true;
      result->error = error;
      result->value = std::move(value);
    });
    return result;
  }

  json read_message() {
    std::size_t n = asio::read_until(peer, asio::dynamic_buffer(peer_buffer), '\n');
    // n counts up to and including the newline, so the first n - 1 bytes are the message, and the
    // erase keeps any bytes read past it for the next call.
    json message = json::parse(peer_buffer.substr(0, n - 1));
    peer_buffer.erase(0, n);
    return message;
  }
  // The next message the session writes, running the loop meanwhile.
  json next_message() {
    // The buffer is checked as well because an earlier read_until may already have pulled a whole
    // next message off the socket, leaving available() at 0.
    bool ready = run_until([&] { return peer_buffer.find('\n') != std::string::npos || peer.available() > 0; });
    if (!ready) throw std::runtime_error("nothing was sent");
    return read_message();
  }
  void write(const std::string& text) { asio::write(peer, asio::buffer(text)); }
  void answer(const json& id, const json& result) {
    write(json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n");
  }
  void notify(const std::string& method, const json& params) {
    write(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n");
  }
};

// A request fails only after `timeout` seconds in which nothing came from the server: a
// server that keeps sending notifications may take 45 s over a 30 s timeout.
TEST_F(ClientSessionTest, TimeoutCountsOnlySilence) {
  for (bool talking : {true, false}) {
    SCOPED_TRACE(talking ? "server sends notifications" : "server silent");
    auto session = connect(30);
    auto call = spawn(session->send_request("blockchain.address.get_history", json::array({"addr"})));
    json request = next_message();
    EXPECT_EQ(request["method"], "blockchain.address.get_history");
    // Steps of 5 s up to 45 s. When talking, a notification arrives at 10, 20, 30 and 40, so
    // silence never lasts over 10 s; in the silent run the 30 s timeout fires at the sixth step.
    for (int second = 5; second <= 45; second += 5) {
      if (talking && second % 10 == 0) {
        const auto before = session->recv_count();
        notify("blockchain.headers.subscribe", json::array({{{"height", second}}}));
        // Waits until the session has counted the notification, so the clock moves only after the
        // server's traffic has been seen.
        ASSERT_TRUE(run_until([&] { return session->recv_count() > before; }));
      }
      advance(5);
      if (!talking && second < 30) {
        EXPECT_FALSE(call->done) << second;
      }
      if (!talking && second == 30) break;
    }
    if (talking) {
      EXPECT_FALSE(call->done);
      answer(request["id"], "history");
      ASSERT_TRUE(run_until([&] { return call->done; }));
      EXPECT_EQ(call->value, "history") << call->error_text();
    } else {
      ASSERT_TRUE(call->done);
      EXPECT_TRUE(call->failed_with<TimeoutError>());
      EXPECT_EQ(call->error_text(), "timeout sending blockchain.address.get_history to hub.test:50001");
      EXPECT_FALSE(session->is_closing());  // a slow answer does not end the connection
    }
    session->abort();
  }
}

// At most `concurrency` requests are in flight; the next waits for a permit, and a permit
// comes back however its request ended.
TEST_F(ClientSessionTest, ConcurrencyLimit) {
  // Two permits and three requests: a and b are written, and c waits.
  auto session = connect(30, 2);
  auto first = spawn(session->send_request("a"));
  auto second = spawn(session->send_request("b"));
  auto third = spawn(session->send_request("c"));
  json a = next_message();
  json b = next_message();
  settle();
  // After settling, no bytes of c have reached the server side.
  EXPECT_EQ(peer.available(), 0u);
  EXPECT_EQ(session->requests_in_flight(), 2u);
  // An error reply to a ends its request with an RPCError and still returns its permit, which lets
  // c go out.
  write(json{{"jsonrpc", "2.0"}, {"id", a["id"]}, {"error", {{"code", -32000}, {"message", "no"}}}}.dump() + "\n");
  json c = next_message();
  EXPECT_EQ(c["method"], "c");
  ASSERT_TRUE(run_until([&] { return first->done; }));
  EXPECT_TRUE(first->failed_with<RPCError>());
  answer(b["id"], 2);
  answer(c["id"], 3);
  ASSERT_TRUE(run_until([&] { return second->done && third->done; }));
  EXPECT_EQ(third->value, 3);
  EXPECT_EQ(session->requests_in_flight(), 0u);
  session->abort();
}

TEST(ServerVersionTest, MinimumVersion) {
  struct Case {
    json answer;
    bool compatible;
  };
  // From these cases the minimum is 0.65.0. A plain string or an array's first element is checked
  // and a fourth numeric part is allowed; missing, shorter, non-numeric, empty or non-string
  // answers are refused.
  const Case cases[] = {
      {json::array({"0.65.0", "0.113.0"}), true},
      {json::array({"0.113.0"}), true},
      {"1.0.0", true},
      {json::array({"0.64.9", "0.113.0"}), false},
      {json::array({"0.65"}), false},  // shorter than the minimum it begins
      {json::array({"0.65.0.1"}), true},
      {json::array({"0.x.0"}), false},
      {json::array({"0..65"}), false},
      {json::array({""}), false},
      {json::array({std::string(100, '1')}), false},
      {json::array(), false},
      {json::array({65}), false},
      {json::object(), false},
  };
  for (const auto& c : cases) {
    auto version = parse_server_version(c.answer);
    EXPECT_EQ(version.has_value() && is_compatible_server_version(*version), c.compatible) << c.answer.dump();
  }
}

// The version check over the wire: its answer time is the session's response time, an old
// server is refused, and a server that does not answer within the limit times out.
TEST_F(ClientSessionTest, VersionCheck) {
  auto session = connect();
  EXPECT_FALSE(session->available());
  // The argument 3 is the number of seconds the check may wait: the slow case below ends only once
  // the clock reaches 3.0.
  auto check = spawn(session->ensure_server_version(3));
  json request = next_message();
  EXPECT_EQ(request["method"], "server.version");
  EXPECT_EQ(request["params"], json::array({"0.113.0", "0.113.0"}));
  // Two seconds pass before the answer, which the session records as a response time of 2.0.
  advance(2);
  answer(request["id"], json::array({"0.113.0", "0.113.0"}));
  ASSERT_TRUE(run_until([&] { return check->done; }));
  ASSERT_FALSE(check->error) << check->error_text();
  EXPECT_EQ(session->response_time(), 2.0);
  EXPECT_TRUE(session->available());

  auto old = spawn(session->ensure_server_version(3));
  request = next_message();
  // This answer comes without the clock moving, so the sample is 0 s.
  answer(request["id"], json::array({"0.64.9", "0.113.0"}));
  ASSERT_TRUE(run_until([&] { return old->done; }));
  EXPECT_TRUE(old->failed_with<error::IncompatibleWalletServerError>());
  EXPECT_EQ(old->error_text(), "'hub.test:50001' has an incompatibly old version.");
  EXPECT_EQ(session->response_time(), 1.0);  // the mean of 2 s and 0 s
  EXPECT_EQ(session->response_time_samples(), 2u);

  auto slow = spawn(session->ensure_server_version(3));
  next_message();
  // After 2.9 s the check is still pending; the next 0.1 s reaches the 3 s limit and it times out.
  advance(2.9);
  EXPECT_FALSE(slow->done);
  advance(0.1);
  ASSERT_TRUE(slow->done);
  EXPECT_TRUE(slow->failed_with<TimeoutError>());
  session->abort();
}

// Losing the connection fails what waits with the connection's error, clears the session's
// record and tells the owner once.
TEST_F(ClientSessionTest, LostConnection) {
  // Two ways of losing the connection: an orderly close, and a reset forced by a linger of zero,
  // which makes close() send a reset.
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    lost = 0;
    auto session = connect();
    auto version = spawn(session->send_request("server.version", json::array({"0.113.0", "0.113.0"})));
    answer(next_message()["id"], json::array({"0.113.0"}));
    ASSERT_TRUE(run_until([&] { return version->done; }));
    EXPECT_TRUE(session->available());

    auto pending = spawn(session->send_request("blockchain.block.headers", json::array({0, 10})));
    next_message();
    if (reset) peer.set_option(asio::socket_base::linger(true, 0));
    peer.close();
    ASSERT_TRUE(run_until([&] { return pending->done; }));
    // By these expectations, an orderly close fails the pending call with a TimeoutError and a
    // reset fails it with a ConnectionError.
    if (reset)
      EXPECT_TRUE(pending->failed_with<ConnectionError>()) << pending->error_text();
    else
      EXPECT_TRUE(pending->failed_with<TimeoutError>()) << pending->error_text();
    EXPECT_TRUE(session->is_closing());
    EXPECT_FALSE(session->available());
    // response_time() holds no value once the session's record has been cleared.
    EXPECT_FALSE(session->response_time());
    EXPECT_EQ(session->response_time_samples(), 0u);
    EXPECT_EQ(lost, 1);
    // peer was closed, so a new socket takes its place for the next round's accept().
    peer = tcp::socket(io);
  }
}

// Notifications reach the handler in arrival order; one it does not know counts as an
// error and is dropped; a request from the server is refused.
TEST_F(ClientSessionTest, Notifications) {
  auto session = connect();
  std::string traffic;
  for (int height = 1; height <= 3; ++height) {
    traffic += json{{"jsonrpc", "2.0"}, {"method", "blockchain.headers.subscribe"},
                    {"params", json::array({{{"height", height}}})}}.dump() + "\n";
    // An unknown method between heights 2 and 3, which the handler refuses by throwing.
    if (height == 2) traffic += R"({"jsonrpc": "2.0", "method": "blockchain.unknown", "params": []})" "\n";
  }
  // Because it carries an id, this is a request rather than a notification, so the session answers
  // it.
  traffic += R"({"jsonrpc": "2.0", "method": "blockchain.headers.subscribe", "params": [], "id": 5})" "\n";
  write(traffic);
  json reply = next_message();
  EXPECT_EQ(reply["id"], 5);
  EXPECT_EQ(reply["error"]["code"], JSONRPC::METHOD_NOT_FOUND);
  EXPECT_EQ(notifications, (std::vector<std::string>{R"([{"height":1}])", R"([{"height":2}])", R"([{"height":3}])"}));
  // The two errors are the unknown notification and the refused request, and neither one closes
  // the session.
  EXPECT_EQ(session->errors(), 2u);
  EXPECT_FALSE(session->is_closing());
  session->abort();
}

}  // namespace
}  // namespace vorn::wallet::rpc
