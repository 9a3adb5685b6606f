// The session against scripted peers over loopback TCP (127.0.0.1 only).
#include "wallet/rpc/session.h"

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "utils/clock.h"

namespace vorn::wallet::rpc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Records the notifications and answers requests: "echo" with its arguments, "unknown"
// with METHOD_NOT_FOUND, "crash" with a failure that is not an RPCError.
class RecordingSession : public RPCSession {
 public:
  using RPCSession::RPCSession;
  // Holds only messages without an id, each as the method, a space and the dump of its args, in
  // arrival order; tests read it directly once the loop has run.
  std::vector<std::string> notifications;

 protected:
  // The checks for "unknown" and "crash" come before the notification check, so a notification
  // with either name throws and is never recorded. In ErrorAllowance each of the six "unknown"
  // notifications raises METHOD_NOT_FOUND this way, and that adds to the session's error count.
  Awaitable<json> handle_request(Request request) override {
    if (request.method == "unknown") throw RPCError(JSONRPC::METHOD_NOT_FOUND, "unknown method");
    if (request.method == "crash") throw std::runtime_error("handler bug");
    if (request.is_notification()) notifications.push_back(request.method + " " + request.args.dump());
    co_return json{{"echo", request.args}};
  }
};

// Filled by the completion handler that request() spawns; it is held by shared_ptr so both the
// handler and the test reach the same object.
struct Result {
  bool done = false;
  json value;
  std::exception_ptr error;

  // Needs `error` to be set; it turns the stored exception back into its what() text for failure
  // messages and exact text checks.
  std::string error_text() const {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // True when the stored exception is E or derives from E; an exception of any other type gives
  // false.
  template <typename E>
  bool failed_with() const {
    try {
      std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
      return false;
    }
  }
};

// The far end, written step by step by each test.
struct Peer {
  tcp::socket socket;
  // Keeps the bytes read past the newline, so the next read_line starts with them instead of
  // losing them.
  std::string buffer;

  asio::awaitable<std::string> read_line() {
    // n counts up to and including the '\n', so the line is n - 1 characters and n bytes are
    // consumed.
    std::size_t n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
    std::string line = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return line;
  }
  asio::awaitable<json> read_message() {
    std::string line = co_await read_line();
    co_return json::parse(line);
  }
  asio::awaitable<void> write(std::string bytes) {
    co_await asio::async_write(socket, asio::buffer(bytes), asio::use_awaitable);
  }
  // True when the other side has closed (after anything it still sent).
  asio::awaitable<bool> sees_close() {
    // Bytes that still arrive are read and thrown away one at a time, so the loop ends only on an
    // error. eof means an orderly close, and connection_reset means a close with linger 0.
    char byte;
    boost::system::error_code ec;
    while (!ec) co_await socket.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    co_return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
};

// A real steady_timer, not the manual clock, so pieces written on either side of it reach the
// session in separate reads.
asio::awaitable<void> pause(std::chrono::milliseconds time) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Frames are newline-terminated JSON; an answer carries the request's id and a result.
std::string answer(const json& id, const json& result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump() + "\n";
}

// It has no id, which is what makes it a notification for the receiving side.
std::string notification(const std::string& method, const json& params) {
  return json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump() + "\n";
}

class SessionTest : public ::testing::Test {
 protected:
  asio::io_context io;
  // Port 0 lets the OS pick a free port; connect() reads the real one from local_endpoint().
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};

  // A session on a fresh loopback connection, and the scripted far end.
  // Small socket buffers make a peer that does not read felt after a few KiB.
  template <typename Session = RecordingSession>
  std::pair<std::shared_ptr<Session>, Peer> connect(SessionOptions options = SessionOptions::wallet_client(),
                                                    bool small_buffers = false) {
    tcp::socket client(io);
    client.open(tcp::v4());
    // The options are set before connect; the receive size goes on the listening socket so the
    // accepted socket starts with it.
    if (small_buffers) {
      client.set_option(asio::socket_base::send_buffer_size(16 * 1024));
      acceptor.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    }
    // A blocking connect to loopback completes through the listen backlog, so the accept that
    // follows returns at once.
    client.connect(acceptor.local_endpoint());
    Peer peer{acceptor.accept(), {}};
    // start() is called only after the peer exists, so nothing the session reads or writes is
    // lost.
    auto session = std::make_shared<Session>(std::move(client), options);
    session->start();
    return {session, std::move(peer)};
  }

  // Returns at once. The request goes out and the Result fills only as the io_context runs, so
  // several calls can be queued before any peer script runs.
  std::shared_ptr<Result> request(std::shared_ptr<RPCSession> session, std::string method,
                                  json args = json::array()) {
    auto result = std::make_shared<Result>();
    asio::co_spawn(io, session->send_request(std::move(method), std::move(args)),
                   [result](std::exception_ptr error, json value) {
                     result->done = true;
                     result->error = error;
                     result->value = std::move(value);
                   });
    return result;
  }

  // Runs the loop until `done` holds; gives up (a failure, not a timing check) when the
  // test hangs.
  template <typename Predicate>
  bool run_until(Predicate done) {
    // A wall-clock bound only to end a hung test; nothing here measures timing.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      // run_one_for leaves the io_context stopped when it runs out of work, and restart() lets the
      // next call run handlers again.
      io.restart();
      io.run_one_for(10ms);
    }
    return true;
  }

  // Runs the io_context until `task` ends, then rethrows its exception or returns its value. The
  // flags are in shared_ptrs so the handler holds its own copies.
  template <typename T>
  T drive(asio::awaitable<T> task) {
    auto result = std::make_shared<std::pair<bool, std::exception_ptr>>();
    auto value = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [result, value](std::exception_ptr error, T v) {
      *result = {true, error};
      // The value is stored only on success, so the dereference below is reached only after an
      // error-free run.
      if (!error) value->emplace(std::move(v));
    });
    if (!run_until([&] { return result->first; })) throw std::runtime_error("the scripted peer hung");
    if (result->second) std::rethrow_exception(result->second);
    return std::move(**value);
  }
  // The completion handler above takes a `T v` argument, which void cannot be, so a void task is
  // wrapped into one that yields bool.
  void drive(asio::awaitable<void> task) {
    drive([](asio::awaitable<void> t) -> asio::awaitable<bool> {
      co_await std::move(t);
      co_return true;
    }(std::move(task)));
  }
};

TEST_F(SessionTest, SplitAndMergedFramesWithNotificationsDuringPendingCalls) {
  auto [session, peer] = connect();
  auto first = request(session, "blockchain.block.headers", json::array({0, 2}));
  auto second = request(session, "server.ping");
  drive([](Peer& peer) -> asio::awaitable<void> {
    json a = co_await peer.read_message();
    json b = co_await peer.read_message();
    EXPECT_EQ(a["jsonrpc"], "2.0");
    EXPECT_EQ(a["params"], json::array({0, 2}));
    EXPECT_FALSE(b.contains("params"));
    // The ids of consecutive requests differ by one.
    EXPECT_EQ(b["id"], a["id"].get<std::uint64_t>() + 1);
    // A notification and the first answer, cut into three pieces.
    const std::string bytes = notification("blockchain.headers.subscribe", json::array({{{"height", 5}}})) +
                              answer(a["id"], "first");
    // The bytes are cut at offsets 7 and 47, with pauses between the writes, so frames end across
    // several reads.
    std::string piece = bytes.substr(0, 7);
    co_await peer.write(std::move(piece));
    co_await pause(5ms);
    piece = bytes.substr(7, 40);
    co_await peer.write(std::move(piece));
    co_await pause(5ms);
    piece = bytes.substr(47);
    co_await peer.write(std::move(piece));
    // Another notification and the second answer in one piece.
    std::string merged =
        notification("blockchain.address.subscribe", json::array({"addr", "status"})) + answer(b["id"], nullptr);
    co_await peer.write(std::move(merged));
  }(peer));
  ASSERT_TRUE(run_until([&] { return first->done && second->done; }));
  ASSERT_FALSE(first->error) << first->error_text();
  ASSERT_FALSE(second->error) << second->error_text();
  EXPECT_EQ(first->value, "first");
  EXPECT_EQ(second->value, nullptr);
  EXPECT_EQ(session->notifications,
            (std::vector<std::string>{R"(blockchain.headers.subscribe [{"height":5}])",
                                      R"(blockchain.address.subscribe ["addr","status"])"}));
  // Four messages: two notifications and two answers.
  EXPECT_EQ(session->recv_count(), 4u);
  EXPECT_EQ(session->errors(), 0u);
  EXPECT_FALSE(session->is_closing());
  session->abort();
}

// Unreadable JSON is answered with a parse error and ends the connection, whatever the
// error allowance; what came after it is not read.
TEST_F(SessionTest, GarbageBetweenFramesIsAnsweredAndClosesTheConnection) {
  auto [session, peer] = connect();
  auto first = request(session, "m", json::array({1}));
  auto second = request(session, "m", json::array({2}));
  drive([](Peer& peer) -> asio::awaitable<void> {
    json a = co_await peer.read_message();
    json b = co_await peer.read_message();
    // The first answer comes before the garbage and is delivered. The second answer comes after it
    // and is never read.
    std::string bytes = answer(a["id"], 1) + "garbage\x01\n" + answer(b["id"], 2);
    co_await peer.write(std::move(bytes));
    json reply = co_await peer.read_message();
    // -32700 is JSON-RPC's parse error code; the id is null because no id could be read from the
    // bad line.
    EXPECT_EQ(reply, json::parse(R"({"jsonrpc": "2.0", "error": {"code": -32700, "message": "invalid JSON"},
                                    "id": null})"));
    bool closed = co_await peer.sees_close();
    EXPECT_TRUE(closed);
  }(peer));
  ASSERT_TRUE(run_until([&] { return first->done && second->done; }));
  EXPECT_EQ(first->value, 1);
  // With its answer unread, the second request fails with TimeoutError when the connection goes.
  EXPECT_TRUE(second->failed_with<TimeoutError>()) << second->error_text();
  EXPECT_TRUE(session->is_closing());
}

TEST_F(SessionTest, BatchWithMixedAnswers) {
  auto [session, peer] = connect();
  // Only requests with an id get an Outcome. The middle entry, marked true, is sent as a
  // notification, so three entries yield two.
  std::vector<Outcome> outcomes;
  bool done = false;
  asio::co_spawn(io,
                 session->send_batch({{"blockchain.transaction.get", json::array({"aa"})},
                                      {"client.note", json::array(), true},
                                      {"blockchain.transaction.get", json::array({"bb"})}}),
                 [&](std::exception_ptr error, std::vector<Outcome> result) {
                   EXPECT_FALSE(error);
                   outcomes = std::move(result);
                   done = true;
                 });
  drive([](Peer& peer) -> asio::awaitable<void> {
    json batch = co_await peer.read_message();
    EXPECT_EQ(batch.size(), 3u);
    EXPECT_FALSE(batch[1].contains("id"));
    // Answered in reverse order, the second request with an error.
    json reply = json::array({{{"jsonrpc", "2.0"}, {"id", batch[2]["id"]},
                               {"error", {{"code", -32001}, {"message", "unknown tx"}}}},
                              {{"jsonrpc", "2.0"}, {"id", batch[0]["id"]}, {"result", "raw aa"}}});
    std::string bytes = reply.dump() + "\n";
    co_await peer.write(std::move(bytes));
  }(peer));
  ASSERT_TRUE(run_until([&] { return done; }));
  // Outcomes follow the order of the requests, not of the reply: outcomes[0] is "aa" although the
  // reply listed the error first.
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].get(), "raw aa");
  try {
    outcomes[1].get();
    ADD_FAILURE() << "no error";
  } catch (const RPCError& e) {
    EXPECT_EQ(e.code(), -32001);
    EXPECT_STREQ(e.what(), "unknown tx");
  }
  session->abort();
}

// Unknown notifications and late answers are ordinary traffic: the wallet's allowance
// keeps the connection; the default one drops it at the tenth error.
TEST_F(SessionTest, ErrorAllowance) {
  struct Case {
    const char* name;
    SessionOptions options;
    bool survives;
  };
  const Case cases[] = {{"wallet client", SessionOptions::wallet_client(), true}, {"default", SessionOptions{}, false}};
  for (const auto& c : cases) {
    auto [session, peer] = connect(c.options);
    auto call = request(session, "m");
    drive([](Peer& peer) -> asio::awaitable<void> {
      json a = co_await peer.read_message();
      std::string traffic;
      // Six unknown notifications and six answers to ids that were never issued make twelve
      // errors. The wallet allowance keeps the connection, so "ok" is read. The default allowance
      // closes at the tenth, before "ok" is read, so the call times out.
      for (int i = 0; i < 6; ++i) {
        traffic += notification("unknown", json::array());
        traffic += answer(a["id"].get<std::uint64_t>() + 1000 + i, "late");
      }
      traffic += answer(a["id"], "ok");
      co_await peer.write(std::move(traffic));
    }(peer));
    ASSERT_TRUE(run_until([&] { return call->done; })) << c.name;
    if (c.survives) {
      EXPECT_EQ(call->value, "ok") << c.name;
      // 6 failed notification handlers plus 6 unmatched answers = 12.
      EXPECT_EQ(session->errors(), 12u) << c.name;
      EXPECT_FALSE(session->is_closing()) << c.name;
    } else {
      EXPECT_TRUE(call->failed_with<TimeoutError>()) << c.name;
      EXPECT_EQ(session->errors(), 10u) << c.name;
      EXPECT_TRUE(drive(peer.sees_close())) << c.name;
    }
    session->abort();
  }
}

// Every request waiting when the server goes fails: a timeout error for a closed
// connection, a connection error for a reset one; later requests fail at once.
TEST_F(SessionTest, ServerClosingMidCall) {
  // With reset true, linger 0 makes close() abort the connection instead of ending it in order;
  // the two cases fail calls with different error types.
  for (bool reset : {false, true}) {
    auto [session, peer] = connect();
    std::vector<std::shared_ptr<Result>> calls;
    for (int i = 0; i < 3; ++i) calls.push_back(request(session, "m", json::array({i})));
    drive([](Peer& peer, bool reset) -> asio::awaitable<void> {
      // The requests are read only as lines; their contents are not checked.
      for (int i = 0; i < 3; ++i) co_await peer.read_line();
      if (reset) peer.socket.set_option(asio::socket_base::linger(true, 0));
      peer.socket.close();
    }(peer, reset));
    ASSERT_TRUE(run_until([&] { return calls[0]->done && calls[1]->done && calls[2]->done; }));
    for (const auto& call : calls) {
      if (reset)
        EXPECT_TRUE(call->failed_with<ConnectionError>()) << call->error_text();
      else
        EXPECT_TRUE(call->failed_with<TimeoutError>()) << call->error_text();
    }
    // Failing the calls also clears the session's table of pending requests.
    EXPECT_EQ(session->pending_requests(), 0u);
    // Waits for the close to finish, so the next request meets a dropped connection and fails at
    // once.
    drive(session->wait_closed());
    auto late = request(session, "m");
    ASSERT_TRUE(run_until([&] { return late->done; }));
    EXPECT_EQ(late->error_text(), "Trying to send request on a recently dropped connection.");
  }
}

TEST_F(SessionTest, OversizedLineClosesTheConnection) {
  SessionOptions options = SessionOptions::wallet_client();
  // The peer's 20 bytes with no newline go past this 10-byte limit before a frame ends.
  options.max_message_size = 10;
  auto [session, peer] = connect(options);
  auto call = request(session, "m");
  drive([](Peer& peer) -> asio::awaitable<void> {
    co_await peer.read_line();
    std::string line(20, 'x');
    co_await peer.write(std::move(line));
    bool closed = co_await peer.sees_close();
    EXPECT_TRUE(closed);
  }(peer));
  ASSERT_TRUE(run_until([&] { return call->done; }));
  EXPECT_TRUE(call->failed_with<TimeoutError>());
  EXPECT_NE(call->error_text().find("dropping message over 10 bytes and re-synchronizing"), std::string::npos)
      << call->error_text();
}

// A broken answer fails its own request only; the connection carries on.
TEST_F(SessionTest, ResponseWithResultAndErrorFailsOnlyItsRequest) {
  // The default allowance, to show that a broken answer does not count toward closing the
  // connection.
  auto [session, peer] = connect(SessionOptions{});
  auto broken = request(session, "m");
  auto fine = request(session, "m");
  drive([](Peer& peer) -> asio::awaitable<void> {
    json a = co_await peer.read_message();
    json b = co_await peer.read_message();
    std::string bytes =
        json{{"jsonrpc", "2.0"}, {"id", a["id"]}, {"result", 1}, {"error", nullptr}}.dump() + "\n" + answer(b["id"], 2);
    co_await peer.write(std::move(bytes));
  }(peer));
  ASSERT_TRUE(run_until([&] { return broken->done && fine->done; }));
  EXPECT_TRUE(broken->failed_with<ProtocolError>());
  EXPECT_EQ(broken->error_text(), "response contains both \"result\" and \"error\"");
  EXPECT_EQ(fine->value, 2);
  EXPECT_FALSE(session->is_closing());
  session->abort();
}

// The server's own requests are answered in order: results, raised errors, failures.
TEST_F(SessionTest, AnswersTheServersRequests) {
  auto [session, peer] = connect();
  drive([](Peer& peer) -> asio::awaitable<void> {
    // String and number ids are echoed back as given. "crash" throws a plain runtime_error, which
    // is answered as -32603 "internal server error". The batch element with an id but no method
    // gets "method must be a string". The notification in the batch gets no entry, so the batch
    // reply has two elements.
    std::string requests =
        R"({"jsonrpc": "2.0", "method": "echo", "params": [1], "id": "x"})"
        "\n"
        R"({"jsonrpc": "2.0", "method": "unknown", "id": 6})"
        "\n"
        R"({"jsonrpc": "2.0", "method": "crash", "id": 7})"
        "\n"
        R"([{"jsonrpc": "2.0", "method": "echo", "id": 1}, {"jsonrpc": "2.0", "method": "note"}, {"jsonrpc": "2.0", "id": 2}])"
        "\n";
    co_await peer.write(std::move(requests));
    const json expected[] = {
        json::parse(R"({"jsonrpc": "2.0", "result": {"echo": [1]}, "id": "x"})"),
        json::parse(R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "unknown method"}, "id": 6})"),
        json::parse(R"({"jsonrpc": "2.0", "error": {"code": -32603, "message": "internal server error"}, "id": 7})"),
        json::parse(R"([{"jsonrpc": "2.0", "result": {"echo": []}, "id": 1},
            {"jsonrpc": "2.0", "error": {"code": -32601, "message": "method must be a string"}, "id": 2}])"),
    };
    for (const auto& want : expected) {
      json got = co_await peer.read_message();
      EXPECT_EQ(got, want);
    }
  }(peer));
  // The echo request without params was answered with an empty array, and the "note" notification
  // is recorded with "[]" as its args.
  EXPECT_EQ(session->notifications, std::vector<std::string>{"note []"});
  EXPECT_EQ(session->errors(), 2u);  // the two failed handlers
  session->abort();
}

// A server that stops reading: sending waits for the buffer to drain, up to the limit,
// then the connection goes.
TEST_F(SessionTest, SendingGivesUpWhenThePeerStopsReading) {
  // The send wait uses this clock. Nothing moves until the test advances it, so the limit is
  // checked exactly: 59 s is not enough and 60 s ends the wait.
  utils::ManualClock clock;
  SessionOptions options = SessionOptions::wallet_client();
  options.clock = &clock;
  // Small buffers, so the large payload fills both kernel buffers while the peer never reads.
  auto [session, peer] = connect(options, true);
  auto call = request(session, "m");
  std::optional<bool> first, second;
  auto notify = [&](std::optional<bool>& sent, std::string payload) {
    asio::co_spawn(io, session->send_notification("blockchain.note", json::array({std::move(payload)})),
                   [&sent](std::exception_ptr, bool ok) { sent = ok; });
  };
  // More than the kernel buffers of both ends hold.
  notify(first, std::string(2 << 20, 'x'));
  // The first send reports success once its bytes are handed over; it fills the buffers, and the
  // peer never drains them.
  ASSERT_TRUE(run_until([&] { return first.has_value(); }));
  EXPECT_TRUE(*first);
  notify(second, "small");
  // Polling without advancing the clock shows the second send waiting rather than failing.
  for (int i = 0; i < 20; ++i) {
    io.restart();
    io.poll();
  }
  EXPECT_FALSE(second.has_value());  // waiting for room
  clock.advance(59);
  io.restart();
  io.poll();
  EXPECT_FALSE(second.has_value());
  // At 60 s the wait ends: the small send reports false, the session starts closing, and the
  // pending call fails with TimeoutError whose text names the peer's address.
  clock.advance(1);
  ASSERT_TRUE(run_until([&] { return second.has_value() && call->done; }));
  EXPECT_FALSE(*second);
  EXPECT_TRUE(session->is_closing());
  EXPECT_TRUE(call->failed_with<TimeoutError>());
  EXPECT_NE(call->error_text().find("connection to 127.0.0.1:"), std::string::npos) << call->error_text();
}

TEST_F(SessionTest, CloseWritesWhatIsQueuedFirst) {
  auto [session, peer] = connect();
  bool sent = false;
  asio::co_spawn(io, session->send_notification("bye", json::array({1})), [&](std::exception_ptr, bool ok) { sent = ok; });
  // close() completes only after the queued notification has been written: `sent` is already true,
  // and the peer still reads "bye" before it sees the close.
  drive(session->close());
  EXPECT_TRUE(sent);
  drive([](Peer& peer) -> asio::awaitable<void> {
    json got = co_await peer.read_message();
    EXPECT_EQ(got, json::parse(R"({"jsonrpc": "2.0", "method": "bye", "params": [1]})"));
    bool closed = co_await peer.sees_close();
    EXPECT_TRUE(closed);
  }(peer));
}

}  // namespace
}  // namespace vorn::wallet::rpc
