/*
 * Unit tests for the JSON-RPC 2.0 layer: the free encoders that turn requests, notifications,
 * results, errors and batches into exact wire text, and JSONRPCConnection, which hands out ids,
 * tracks pending requests and batches, parses incoming text and builds replies. The connection
 * tests send through send_request or send_batch, feed text to receive_message, and then check the
 * response handles through done, get and exception. Each protocol violation is checked for its
 * code and message, and also for the error answer, if any, that the connection owes the peer. Ids
 * come from a counter shared by every connection, so the tests compare ids against peek_next_id
 * rather than fixed numbers.
 */
#include "wallet/rpc/jsonrpc.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorn::wallet::rpc {
namespace {

using json = nlohmann::json;

// Rethrows the stored exception so that its message can be read. Only std::exception is caught, so
// any other thrown type propagates out of this helper.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(JsonRpcEncoding, MessagesAsSent) {
  EXPECT_EQ(encode_request("server.ping", json::array(), 4), R"({"jsonrpc": "2.0", "method": "server.ping", "id": 4})");
  EXPECT_EQ(encode_request("m", json::object(), 5), R"({"jsonrpc": "2.0", "method": "m", "id": 5, "params": {}})");
  EXPECT_EQ(encode_request("m", json::array({"a", 1}), 6),
            R"({"jsonrpc": "2.0", "method": "m", "id": 6, "params": ["a", 1]})");
  EXPECT_EQ(encode_notification("m", json::array({true})), R"({"jsonrpc": "2.0", "method": "m", "params": [true]})");
  EXPECT_EQ(encode_response(json{{"b", 1}, {"a", "\xc3\xa9"}}, "x"),
            R"({"jsonrpc": "2.0", "result": {"a": "\u00e9", "b": 1}, "id": "x"})");
  EXPECT_EQ(encode_error(-32601, "no \"such\" method", nullptr),
            R"({"jsonrpc": "2.0", "error": {"code": -32601, "message": "no \"such\" method"}, "id": null})");
  EXPECT_EQ(encode_batch({"{}", "[]"}), "[{}, []]");
}

// Each case must throw ProtocolError. Any other exception type escapes the catch and fails the
// whole test rather than one case.
TEST(JsonRpcEncoding, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    std::function<void()> encode;
    std::int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"arguments neither list nor map", [] { encode_request("m", 5, 1); }, JSONRPC::INVALID_ARGS,
       "invalid request arguments: 5"},
      {"text that is not UTF-8", [] { encode_notification("m", json::array({"\xff"})); }, JSONRPC::INTERNAL_ERROR,
       "JSON payload encoding error: [\"\\ufffd\"]"},
      {"empty batch", [] { encode_batch({}); }, JSONRPC::INVALID_REQUEST, "batch is empty"},
  };
  for (const auto& c : cases) {
    try {
      c.encode();
      // Reached only when the encoder returned normally instead of throwing.
      ADD_FAILURE() << c.name << ": encoded";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.what(), c.message) << c.name;
    }
  }
}

// What the peer sends that breaks the protocol: the error raised and the answer it owes.
TEST(JsonRpcConnection, ViolationsAndTheirAnswers) {
  struct Case {
    std::string message;
    std::int64_t code;
    std::string text;
    std::optional<json> answered_id;  // none: the peer gets no answer
  };
  // 513 opening brackets followed by 513 closing ones form valid JSON, yet they must still be
  // refused as invalid JSON.
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  // While no id has been read, the answer carries id null (json()). Once an id is known, even 4.5,
  // the answer echoes it. Messages shaped as responses (result or error, with no method) get no
  // answer at all. An error with a null id is reported as a diagnostic, and a response inside a
  // batch that matches nothing is reported as an unsent batch.
  const std::vector<Case> cases = {
      {"{\"jsonrpc\": \"2.0\", \"method\": \"\xff\"}", JSONRPC::PARSE_ERROR, "messages must be encoded in UTF-8", json()},
      {"{\"method\": ", JSONRPC::PARSE_ERROR, "invalid JSON", json()},
      {"", JSONRPC::PARSE_ERROR, "invalid JSON", json()},
      {deep, JSONRPC::PARSE_ERROR, "invalid JSON", json()},
      {"[]", JSONRPC::INVALID_REQUEST, "batch is empty", json()},
      {"\"text\"", JSONRPC::INVALID_REQUEST, "request object must be a dictionary", json()},
      {R"({"jsonrpc": "2.0", "method": "m", "id": [1]})", JSONRPC::INVALID_REQUEST, "invalid \"id\": [1]", json()},
      {R"({"jsonrpc": "2.0", "method": "m", "id": true})", JSONRPC::INVALID_REQUEST, "invalid \"id\": true", json()},
      {R"({"method": "m", "id": 3})", JSONRPC::INVALID_REQUEST, "\"jsonrpc\" is not \"2.0\"", json(3)},
      {R"({"jsonrpc": "2.0", "method": "m", "params": 5, "id": "a"})", JSONRPC::INVALID_ARGS,
       "invalid request arguments: 5", json("a")},
      {R"({"jsonrpc": "2.0", "method": 5, "id": 4.5})", JSONRPC::METHOD_NOT_FOUND, "method must be a string",
       json(4.5)},
      {R"({"jsonrpc": "2.0", "method": null})", JSONRPC::METHOD_NOT_FOUND, "method must be a string", json()},
      {R"({"jsonrpc": "2.0", "result": 1})", JSONRPC::INVALID_REQUEST, "request has no \"id\"", std::nullopt},
      {R"({"jsonrpc": "2.0", "result": 1, "id": 987654321987})", JSONRPC::INVALID_REQUEST,
       "response to unsent request (ID: 987654321987)", std::nullopt},
      {R"({"jsonrpc": "2.0", "result": 1, "id": "0"})", JSONRPC::INVALID_REQUEST, "response to unsent request (ID: \"0\")",
       std::nullopt},
      {R"({"jsonrpc": "2.0", "error": {"code": -1, "message": "overloaded"}, "id": null})", JSONRPC::INVALID_REQUEST,
       R"(diagnostic error received: {"code":-1,"message":"overloaded"})", std::nullopt},
      {R"({"jsonrpc": "2.0", "result": 1, "error": null})", JSONRPC::INVALID_REQUEST, "request has no \"id\"",
       std::nullopt},
      {R"([{"jsonrpc": "2.0", "result": 1, "id": 987654321987}])", JSONRPC::INVALID_REQUEST,
       "response to unsent batch", std::nullopt},
  };
  for (const auto& c : cases) {
    JSONRPCConnection connection;
    try {
      connection.receive_message(c.message);
      ADD_FAILURE() << c.message << ": accepted";
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.code(), c.code) << c.message;
      EXPECT_EQ(e.what(), c.text) << c.message;
      // When nothing is owed to the peer, error_response is the empty string rather than a JSON
      // null.
      if (!c.answered_id) {
        EXPECT_EQ(e.error_response(), "") << c.message;
        continue;
      }
      // The answer is compared as parsed JSON, so its key order and spacing are not under test
      // here.
      auto answer = json::parse(e.error_response());
      EXPECT_EQ(answer, (json{{"jsonrpc", "2.0"}, {"error", {{"code", c.code}, {"message", c.text}}},
                              {"id", *c.answered_id}}))
          << c.message;
    }
  }
}

// The answer to a waiting request settles it; a broken answer fails only that request.
TEST(JsonRpcConnection, AnswersSettleTheirRequests) {
  // Each case sends two requests and answers only the first. This shows that settling or failing
  // one request leaves the other pending, so the count goes from 2 to 1.
  struct Case {
    std::string body;  // the response without its id
    std::optional<json> result;
    std::string error;  // class name and message when it fails
  };
  // The code 9223372036854775808 is one past the largest int64, so it counts as ill-formed, just
  // like a string code. The extra "data" member does not stop an RPCError from being raised.
  const std::vector<Case> cases = {
      {R"("jsonrpc": "2.0", "result": {"height": 7})", json{{"height", 7}}, ""},
      {R"("jsonrpc": "2.0", "result": null)", json(nullptr), ""},
      {R"("jsonrpc": "2.0", "error": {"code": -32000, "message": "bad tx", "data": 1})", {}, "RPCError -32000 bad tx"},
      {R"("jsonrpc": "2.0", "result": 1, "error": null)", {},
       "ProtocolError -32600 response contains both \"result\" and \"error\""},
      {R"("jsonrpc": "2.0")", {}, "ProtocolError -32600 response contains neither \"result\" nor \"error\""},
      {R"("jsonrpc": "1.0", "result": 1)", {}, "ProtocolError -32600 \"jsonrpc\" is not \"2.0\""},
      {R"("jsonrpc": "2.0", "error": {"code": "1", "message": "m"})", {},
       R"(ProtocolError -32600 ill-formed response error object: {"code":"1","message":"m"})"},
      {R"("jsonrpc": "2.0", "error": {"code": 9223372036854775808, "message": "m"})", {},
       R"(ProtocolError -32600 ill-formed response error object: {"code":9223372036854775808,"message":"m"})"},
      {R"("jsonrpc": "2.0", "error": "nope")", {}, R"(ProtocolError -32600 ill-formed response error object: "nope")"},
  };
  for (const auto& c : cases) {
    JSONRPCConnection connection;
    auto sent = connection.send_request("m", json::array());
    auto other = connection.send_request("m", json::array());
    // The case body is wrapped in braces, and the id the connection assigned is appended, so every
    // case answers the first request.
    auto received = connection.receive_message("{" + c.body + ", \"id\": " + std::to_string(sent.id) + "}");
    EXPECT_TRUE(received.requests.empty());
    ASSERT_TRUE(sent.response.done()) << c.body;
    EXPECT_FALSE(other.response.done());
    EXPECT_EQ(connection.pending_requests(), 1u);
    if (c.result) {
      EXPECT_EQ(sent.response.get(), *c.result) << c.body;
      continue;
    }
    try {
      sent.response.get();
      ADD_FAILURE() << c.body << ": no failure";
    } catch (const CodeMessageError& e) {
      // The class name, the numeric code and the message are joined with single spaces to match
      // the expected text.
      EXPECT_EQ(std::string(e.name()) + " " + std::to_string(e.code()) + " " + e.what(), c.error) << c.body;
    }
  }
}

// Ids come from one counter shared by every connection. A notification takes no id, and a send
// that throws (the args 1 case) spends no id, so a, b and c are consecutive.
TEST(JsonRpcConnection, IdsCountAcrossConnectionsAndLateAnswersAreUnsent) {
  JSONRPCConnection first, second;
  const std::uint64_t next = JSONRPCConnection::peek_next_id();
  auto a = first.send_request("m", json::array());
  auto b = second.send_request("m", json::array());
  first.send_notification("n", json::array());  // notifications take no id
  auto c = first.send_request("m", json::array());
  EXPECT_EQ(a.id, next);
  EXPECT_EQ(b.id, next + 1);
  EXPECT_EQ(c.id, next + 2);
  EXPECT_THROW(first.send_request("m", 1), ProtocolError);
  EXPECT_EQ(JSONRPCConnection::peek_next_id(), next + 3);  // nothing spent on what was not sent

  // Another connection's id, and one its sender stopped waiting for.
  const auto answer = [](std::uint64_t id) {
    return R"({"jsonrpc": "2.0", "result": 1, "id": )" + std::to_string(id) + "}";
  };
  // b's id is real, but it belongs to the second connection, so the first connection treats it as
  // unsent.
  EXPECT_THROW(first.receive_message(answer(b.id)), ProtocolError);
  // After forget, the answer to c is refused as unsent. With a then settled, nothing is left
  // pending.
  first.forget(c.id);
  EXPECT_THROW(first.receive_message(answer(c.id)), ProtocolError);
  first.receive_message(answer(a.id));
  EXPECT_EQ(a.response.get(), 1);
  EXPECT_EQ(first.pending_requests(), 0u);
}

TEST(JsonRpcConnection, ResponseBatchIsMatchedAsAWhole) {
  JSONRPCConnection connection;
  // The third member of an entry marks it as a notification. That member gets no id, so two ids
  // are returned for three messages.
  auto sent = connection.send_batch({{"a", json::array({1})}, {"n", json::array(), true}, {"c", json::object()}});
  ASSERT_EQ(sent.ids.size(), 2u);
  auto request = json::parse(sent.message);
  ASSERT_EQ(request.size(), 3u);
  EXPECT_FALSE(request[1].contains("id"));
  EXPECT_EQ(request[0]["params"], json::array({1}));
  EXPECT_EQ(request[2]["params"], json::object());

  // Answers in any order, one of them an error.
  const std::string answers = "[" R"({"jsonrpc": "2.0", "error": {"code": 5, "message": "no"}, "id": )" +
                              std::to_string(sent.ids[1]) + "}, " + R"({"jsonrpc": "2.0", "result": "A", "id": )" +
                              std::to_string(sent.ids[0]) + "}]";
  connection.receive_message(answers);
  EXPECT_EQ(sent.responses[0].get(), "A");
  EXPECT_THROW(sent.responses[1].get(), RPCError);
  // The same batch again was never sent; nor is a part of one.
  EXPECT_THROW(connection.receive_message(answers), ProtocolError);
  auto more = connection.send_batch({{"a"}, {"b"}});
  // An answer covering only some of a batch's ids is refused, and the batch's requests stay
  // unsettled.
  EXPECT_THROW(connection.receive_message(R"([{"jsonrpc": "2.0", "result": 1, "id": )" + std::to_string(more.ids[0]) +
                                          "}]"),
               ProtocolError);
  EXPECT_FALSE(more.responses[0].done());
}

TEST(JsonRpcConnection, RequestBatchIsAnsweredOnceEveryRequestHasItsResult) {
  JSONRPCConnection connection;
  // The member 7 is not an object, so it is answered at once with an error and never appears in
  // requests. That leaves three requests out of four members.
  auto received = connection.receive_message(
      R"([{"jsonrpc": "2.0", "method": "a", "id": 1}, {"jsonrpc": "2.0", "method": "note", "params": {"x": 1}},)"
      R"( 7, {"jsonrpc": "2.0", "method": "b", "params": [2], "id": "two"}])");
  // The reply is empty because two requests still await answers.
  EXPECT_TRUE(received.reply.empty());
  ASSERT_EQ(received.requests.size(), 3u);
  EXPECT_EQ(received.requests[1].method, "note");
  EXPECT_TRUE(received.requests[1].is_notification());
  EXPECT_EQ(received.requests[1].args, (json{{"x", 1}}));
  EXPECT_EQ(received.requests[2].args, json::array({2}));

  // Answering the notification yields nothing, and its value is dropped. The answer for "two"
  // still returns "" because request 1 remains open.
  EXPECT_EQ(connection.answer(received.requests[1].reply_to, {json("ignored"), nullptr}), "");
  EXPECT_EQ(connection.answer(received.requests[2].reply_to,
                              {nullptr, std::make_exception_ptr(RPCError(-5, "refused"))}),
            "");
  // The last outstanding answer releases the whole batch reply. The errors stay in their member
  // order, and the notification has no entry.
  auto reply = json::parse(connection.answer(received.requests[0].reply_to, {json(10), nullptr}));
  EXPECT_EQ(reply, json::parse(R"([{"jsonrpc": "2.0", "result": 10, "id": 1},
      {"jsonrpc": "2.0", "error": {"code": -32600, "message": "request object must be a dictionary"}, "id": null},
      {"jsonrpc": "2.0", "error": {"code": -5, "message": "refused"}, "id": "two"}])"));

  // Nothing but invalid members: answered at once. Nothing but notifications: never.
  auto invalid = connection.receive_message(R"([1, {"jsonrpc": "2.0", "id": 3}])");
  EXPECT_TRUE(invalid.requests.empty());
  EXPECT_EQ(json::parse(invalid.reply), json::parse(R"([
      {"jsonrpc": "2.0", "error": {"code": -32600, "message": "request object must be a dictionary"}, "id": null},
      {"jsonrpc": "2.0", "error": {"code": -32601, "message": "method must be a string"}, "id": 3}])"));
  // A batch made only of notifications is never answered, but its requests are still handed out.
  auto notes = connection.receive_message(R"([{"jsonrpc": "2.0", "method": "n"}])");
  EXPECT_EQ(notes.requests.size(), 1u);
  EXPECT_EQ(notes.reply, "");
}

TEST(JsonRpcConnection, AnswerCarriesTheErrorOrAnInternalError) {
  JSONRPCConnection connection;
  // A ReplyTo built by hand for one request with id 9.
  const ReplyTo to{json(9), nullptr, 0};
  // An exception that is not an RPC error is answered as -32603 with a fixed message, so the text
  // "bug" never reaches the peer.
  EXPECT_EQ(json::parse(connection.answer(to, {nullptr, std::make_exception_ptr(std::runtime_error("bug"))})),
            json::parse(R"({"jsonrpc": "2.0", "error": {"code": -32603, "message": "internal server error"}, "id": 9})"));
  // A result that cannot be encoded as UTF-8 is answered as an internal error instead of throwing
  // from answer.
  auto unwritable = json::parse(connection.answer(to, {json("\xff"), nullptr}));
  EXPECT_EQ(unwritable["error"]["code"], JSONRPC::INTERNAL_ERROR);
}

TEST(JsonRpcConnection, FailPendingFailsRequestsAndBatches) {
  JSONRPCConnection connection;
  auto single = connection.send_request("m", json::array());
  auto batch = connection.send_batch({{"a"}, {"b"}});
  // The one exception fails the single request and every member of the batch, and leaves nothing
  // pending.
  connection.fail_pending(std::make_exception_ptr(TimeoutError("gone")));
  EXPECT_EQ(error_text(single.response.exception()), "gone");
  EXPECT_EQ(error_text(batch.responses[1].exception()), "gone");
  EXPECT_EQ(connection.pending_requests(), 0u);
}

}  // namespace
}  // namespace vorn::wallet::rpc
