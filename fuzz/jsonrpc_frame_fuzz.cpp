// libFuzzer target: bytes from a wallet server, through the newline framer and the JSON-RPC
// message decoder, with requests and a batch waiting for their answers.
//
// Input: byte 0 sets the framer's limit (1 + 4 * byte), byte 1 the size of the chunks the
// rest arrives in (1 to 64). In the rest, "$0" and "$1" stand for the ids of the two waiting
// requests and "$2" and "$3" for those of the waiting batch, so that answers can match
// whatever ids the process counter has reached.
//
// Findings: a sanitizer report, an exception other than the protocol's own, a message over
// the limit or holding a newline, more bytes held than the limit and one chunk, or an
// answer we would send that is not one JSON-RPC response (or batch of them).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wallet/rpc/errors.h"
#include "wallet/rpc/framing.h"
#include "wallet/rpc/jsonrpc.h"

namespace {

using json = nlohmann::json;
using namespace vorn::wallet::rpc;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "finding: %s\n", what);
  std::abort();
}

bool is_response(const json& item) {
  return item.is_object() && item.value("jsonrpc", "") == "2.0" && item.contains("id") &&
         (item.contains("result") != item.contains("error"));
}

// What we would write back must be a response, or a non-empty batch of responses.
void check_answer(const std::string& text) {
  if (text.find('\n') != std::string::npos) finding("an answer holds a newline");
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded()) finding("an answer is not JSON");
  if (parsed.is_array()) {
    if (parsed.empty()) finding("an empty answer batch");
    for (const auto& item : parsed)
      if (!is_response(item)) finding("a batch answer member is not a response");
  } else if (!is_response(parsed)) {
    finding("an answer is not a response");
  }
}

std::string substitute(std::string_view input, const std::vector<std::uint64_t>& ids) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '$' && i + 1 < input.size() && input[i + 1] >= '0' && input[i + 1] <= '3') {
      out += std::to_string(ids[static_cast<std::size_t>(input[i + 1] - '0')]);
      ++i;
    } else {
      out += input[i];
    }
  }
  return out;
}

void take(JSONRPCConnection& connection, const std::string& message) {
  try {
    auto received = connection.receive_message(message);
    if (!received.reply.empty()) check_answer(received.reply);
    bool first = true;
    for (const auto& request : received.requests) {
      if (!request.args.is_array() && !request.args.is_object()) finding("arguments neither list nor map");
      // Echo the first, refuse the others: both kinds of answer get written.
      Outcome outcome;
      if (first)
        outcome.result = request.args;
      else
        outcome.error = std::make_exception_ptr(RPCError(JSONRPC::METHOD_NOT_FOUND, request.method));
      first = false;
      const std::string answer = connection.answer(request.reply_to, outcome);
      if (!answer.empty()) check_answer(answer);
    }
  } catch (const ProtocolError& e) {
    if (!e.error_response().empty()) check_answer(e.error_response());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t max_size = 1 + 4 * std::size_t{data[0]};
  const std::size_t chunk = 1 + data[1] % 64;

  JSONRPCConnection connection;
  auto first = connection.send_request("blockchain.headers.subscribe", json::array({true}));
  auto second = connection.send_request("server.features", json::object());
  auto batch = connection.send_batch({{"blockchain.transaction.get", json::array({"00"})},
                                      {"client.note", json::array(), true},
                                      {"blockchain.transaction.get", json::array({"01"})}});
  const std::string text = substitute(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2),
                                      {first.id, second.id, batch.ids[0], batch.ids[1]});

  NewlineFramer framer(max_size);
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    framer.received(std::string_view(text).substr(at, chunk));
    for (;;) {
      std::optional<std::string> message;
      try {
        message = framer.next_message();
      } catch (const OversizedMessageError&) {
        continue;  // re-synchronizing: the next call goes on after the bad line
      }
      if (framer.buffered() > max_size + chunk) finding("the framer holds more than its limit");
      if (!message) break;
      if (message->size() > max_size) finding("a message over the limit");
      if (message->find('\n') != std::string::npos) finding("a message holds a newline");
      take(connection, *message);
    }
  }
  connection.fail_pending(std::make_exception_ptr(TimeoutError("end of input")));
  return 0;
}
