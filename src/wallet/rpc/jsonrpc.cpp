/*
 * Encodes JSON-RPC 2.0 requests, notifications, responses, errors and batches as compact text, and
 * decodes incoming messages into requests to handle or into responses that settle waiting futures.
 * Outgoing ids come from one process-wide counter; JSONRPCConnection keeps single requests in
 * pending_ by id and batches in batches_ by their sorted id lists. receive_message checks UTF-8,
 * nesting depth and JSON syntax, then dispatches by shape. Answers to a request batch collect in a
 * shared BatchReply until answer() fills the last one, and fail_pending fails whatever is still
 * waiting.
 */
#include "wallet/rpc/jsonrpc.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>
#include <variant>

#include "utils/compact_json.h"

namespace vorn::wallet::rpc {

using json = nlohmann::json;

namespace detail {
// The answers to one incoming request batch, in member order, until the last is in.
struct BatchReply {
  // Indexed like the batch members; filled either with the error response of a member that failed
  // to parse or with answer()'s encoding.
  std::vector<std::string> slots;  // empty for notifications and unanswered members
  // answer() writes the whole reply when this drops to zero.
  std::size_t outstanding = 0;     // requests without their answer yet
};
}  // namespace detail

namespace {

// As deep as the JSON writer goes, so that whatever we accept we can also echo back.
constexpr std::size_t kMaxDepth = 512;
// Peer values quoted in error messages and logs are cut to this many characters.
constexpr std::size_t kDescribeLimit = 256;

// Shared by every connection in the process; peek_next_id() reads it without advancing it.
std::atomic<std::uint64_t> next_request_id{0};

bool valid_utf8(std::string_view text) {
  // Smallest code point each sequence length may carry, indexed by length: C0 80 decodes to 0,
  // below 0x80, so the overlong form is refused.
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint32_t code_point;
    // Any other lead byte, such as a stray continuation byte 0x80–0xBF or 0xF8–0xFF, falls to the
    // final else and fails.
    if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code_point = lead & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text.
    if (size - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned char next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      code_point = (code_point << 6) | (next & 0x3F);
    }
    // Surrogates are refused too: ED A0 80 decodes to 0xD800.
    if (code_point < kMinimum[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Counts brackets outside strings; the parser itself would go as deep as it is told.
bool nested_too_deeply(std::string_view text) {
  // One counter for both bracket kinds; a closer at depth 0 is ignored here and left for the
  // parser to reject.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Returns at the first opener past 512, so 513 nested '[' is enough without reading further.
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::string json_text(const json& value) {
  try {
    // A value the compact writer cannot write becomes an INTERNAL_ERROR ProtocolError that quotes
    // the value.
    return utils::compact_json(value);
  } catch (const error::ValueError&) {
    throw ProtocolError(JSONRPC::INTERNAL_ERROR, "JSON payload encoding error: " + describe_value(value));
  }
}

// For texts we make ourselves from peer bytes: never fails, bad UTF-8 is replaced.
std::string lenient_text(const std::string& text) {
  try {
    return utils::compact_json(json(text));
  } catch (const error::ValueError&) {
    // Fallback writer that replaces invalid UTF-8 rather than throwing.
    return json(text).dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

void check_args(const json& args) {
  if (!args.is_array() && !args.is_object())
    throw ProtocolError(JSONRPC::INVALID_ARGS, "invalid request arguments: " + describe_value(args));
}

// A null id makes a notification. Keys are written in a fixed order and params is left out for an
// empty array, so ("ping", [], id 7) gives {"jsonrpc": "2.0", "method": "ping", "id": 7}; an empty
// object is still sent.
std::string encode_call(const std::string& method, const json& args, const std::uint64_t* id) {
  check_args(args);
  std::string out = "{\"jsonrpc\": \"2.0\", \"method\": ";
  out += json_text(json(method));
  if (id) {
    out += ", \"id\": ";
    out += std::to_string(*id);
  }
  if (!(args.is_array() && args.empty())) {
    out += ", \"params\": ";
    out += json_text(args);
  }
  out += '}';
  return out;
}

// A violation answered with an error response under `id`.
[[noreturn]] void reject(std::int64_t code, const std::string& message, const json& id) {
  // The encoded error response rides in the exception, so the caller can send it to the peer.
  throw ProtocolError(code, message, encode_error(code, message, id));
}

// Step by step as a request must be checked: id, version, arguments, method.
Request parse_request(json& payload) {
  // Without an object there is no id to echo, so the reply goes under null.
  if (!payload.is_object()) reject(JSONRPC::INVALID_REQUEST, "request object must be a dictionary", nullptr);
  Request request;
  auto id = payload.find("id");
  if (id != payload.end()) {
    // An id of the wrong type cannot be echoed either, so it is also answered under null.
    if (!id->is_number() && !id->is_string() && !id->is_null())
      reject(JSONRPC::INVALID_REQUEST, "invalid \"id\": " + describe_value(*id), nullptr);
    request.reply_to.id = std::move(*id);
  }
  // Later violations are answered under the request's own id, or null when it had none.
  const json reply_id = request.reply_to.id ? *request.reply_to.id : json(nullptr);
  auto version = payload.find("jsonrpc");
  if (version == payload.end() || *version != "2.0")
    reject(JSONRPC::INVALID_REQUEST, "\"jsonrpc\" is not \"2.0\"", reply_id);
  // Absent params default to an empty array, the same form encode_call leaves out.
  request.args = json::array();
  auto params = payload.find("params");
  if (params != payload.end()) {
    if (!params->is_array() && !params->is_object())
      reject(JSONRPC::INVALID_ARGS, "invalid request arguments: " + describe_value(*params), reply_id);
    request.args = std::move(*params);
  }
  auto method = payload.find("method");
  // A missing or non-string method is reported as METHOD_NOT_FOUND, and only after id, version and
  // arguments have passed.
  if (method == payload.end() || !method->is_string())
    reject(JSONRPC::METHOD_NOT_FOUND, "method must be a string", reply_id);
  request.method = method->get<std::string>();
  return request;
}

struct Response {
  json id;
  Outcome outcome;
};

struct ResponseViolation {
  std::int64_t code;
  std::string message;
  std::optional<json> id;  // when the response had one
};

std::variant<Response, ResponseViolation> parse_response(json& payload) {
  auto id = payload.find("id");
  // Without an id the violation cannot be tied to a request, so it is reported rather than
  // settled.
  if (id == payload.end()) return ResponseViolation{JSONRPC::INVALID_REQUEST, "request has no \"id\"", {}};
  auto violation = [&](std::string message) {
    return ResponseViolation{JSONRPC::INVALID_REQUEST, std::move(message), *id};
  };
  auto version = payload.find("jsonrpc");
  if (version == payload.end() || *version != "2.0") return violation("\"jsonrpc\" is not \"2.0\"");
  auto result = payload.find("result");
  auto error = payload.find("error");
  const bool has_result = result != payload.end();
  const bool has_error = error != payload.end();
  if (has_result && has_error) return violation("response contains both \"result\" and \"error\"");
  if (!has_result && !has_error) return violation("response contains neither \"result\" nor \"error\"");
  Response response{*id, {}};
  if (has_result) {
    response.outcome.result = std::move(*result);
    return response;
  }
  const json& object = *error;
  bool well_formed = object.is_object();
  std::int64_t code = 0;
  std::string message;
  if (well_formed) {
    auto c = object.find("code");
    auto m = object.find("message");
    // An unsigned code above the int64 maximum, such as 2^63, is refused instead of wrapping in
    // get<std::int64_t>().
    const bool code_fits = c != object.end() && c->is_number_integer() &&
                           (!c->is_number_unsigned() ||
                            c->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()));
    well_formed = code_fits && m != object.end() && m->is_string();
    if (well_formed) {
      code = c->get<std::int64_t>();
      message = m->get<std::string>();
    }
  }
  if (!well_formed) return violation("ill-formed response error object: " + describe_value(object));
  // The peer's error is carried as an RPCError and raised on the waiting request.
  response.outcome.error = std::make_exception_ptr(RPCError(code, std::move(message)));
  return response;
}

// Our ids are the non-negative integers of the process counter.
std::optional<std::uint64_t> our_id(const json& id) {
  // Negative integers, strings and floating-point ids (5.0 included) are never ours, so such a
  // response cannot settle anything.
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(id.get<std::int64_t>());
  return std::nullopt;
}

std::exception_ptr violation_error(const ResponseViolation& v) {
  // No error response is attached: violations found in responses are not answered.
  return std::make_exception_ptr(ProtocolError(v.code, v.message));
}

bool is_response_object(const json& item) {
  // An array counts as a response batch only when every member passes this test.
  return item.is_object() && (item.contains("result") || item.contains("error"));
}

// CodeMessageError keeps its code and message on the way back; any other exception becomes a
// generic internal error, so its text is not sent.
std::string encode_outcome(const json& id, const Outcome& outcome) {
  if (outcome.error) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const CodeMessageError& e) {
      return encode_error(e.code(), e.message(), id);
    } catch (...) {
      return encode_error(JSONRPC::INTERNAL_ERROR, "internal server error", id);
    }
  }
  try {
    return encode_response(outcome.result, id);
  } catch (const ProtocolError& e) {  // a result that cannot be written
    return encode_error(e.code(), e.message(), id);
  }
}

}  // namespace

std::string describe_value(const json& value) {
  // This writer replaces invalid UTF-8 and does not throw, so the result can be logged; it is cut
  // at 256 bytes of the dump.
  std::string text = value.dump(-1, ' ', true, json::error_handler_t::replace);
  if (text.size() > kDescribeLimit) {
    text.resize(kDescribeLimit);
    text += "...";
  }
  return text;
}

std::string encode_request(const std::string& method, const json& args, std::uint64_t id) {
  return encode_call(method, args, &id);
}

std::string encode_notification(const std::string& method, const json& args) {
  return encode_call(method, args, nullptr);
}

std::string encode_response(const json& result, const json& id) {
  std::string out = "{\"jsonrpc\": \"2.0\", \"result\": ";
  // Either json_text call may throw ProtocolError; encode_outcome turns that into an error
  // response.
  out += json_text(result);
  out += ", \"id\": ";
  out += json_text(id);
  out += '}';
  return out;
}

std::string encode_error(std::int64_t code, const std::string& message, const json& id) {
  std::string out = "{\"jsonrpc\": \"2.0\", \"error\": {\"code\": ";
  out += std::to_string(code);
  out += ", \"message\": ";
  // lenient_text cannot fail on the message, so only an unwritable id keeps an error response from
  // being made.
  out += lenient_text(message);
  out += "}, \"id\": ";
  out += json_text(id);
  out += '}';
  return out;
}

std::string encode_batch(const std::vector<std::string>& messages) {
  // Members arrive already encoded and are joined with ", ". The reservation is an upper bound:
  // two members of one byte each reserve 8 for the 6 of "[a, b]".
  if (messages.empty()) throw ProtocolError(JSONRPC::INVALID_REQUEST, "batch is empty");
  std::size_t size = 2;
  for (const auto& m : messages) size += m.size() + 2;
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i) out += ", ";
    out += messages[i];
  }
  out += ']';
  return out;
}

std::uint64_t JSONRPCConnection::peek_next_id() noexcept { return next_request_id.load(); }

JSONRPCConnection::SentRequest JSONRPCConnection::send_request(const std::string& method, const json& args) {
  // The id is spent only on a request that could be written. Loop-only, like the session.
  const std::uint64_t id = next_request_id.load();
  // encode_request throws before the counter moves or anything is registered, so a failed encoding
  // spends no id.
  SentRequest sent{id, encode_request(method, args, id), {}};
  next_request_id.fetch_add(1);
  // Registered under its id so that settle() can find it when the answer comes.
  pending_.emplace(id, sent.response);
  return sent;
}

std::string JSONRPCConnection::send_notification(const std::string& method, const json& args) {
  return encode_notification(method, args);
}

// Requests take consecutive ids and notifications take none: with the counter at 10, [request,
// notification, request] sends ids 10 and 11, and the counter ends at 12.
JSONRPCConnection::SentBatch JSONRPCConnection::send_batch(const std::vector<Call>& calls) {
  if (calls.empty()) throw ProtocolError(JSONRPC::INVALID_REQUEST, "batch is empty");
  SentBatch sent;
  std::uint64_t id = next_request_id.load();
  std::vector<std::string> messages;
  messages.reserve(calls.size());
  PendingBatch pending;
  for (const auto& call : calls) {
    if (call.notification) {
      messages.push_back(encode_notification(call.method, call.args));
      continue;
    }
    messages.push_back(encode_request(call.method, call.args, id));
    sent.ids.push_back(id++);
    sent.responses.emplace_back();
  }
  // Every encoding, this one included, runs before the counter advances, so a throwing batch
  // spends no ids.
  sent.message = encode_batch(messages);
  next_request_id.fetch_add(sent.ids.size());
  // A batch of only notifications expects no answer and registers nothing.
  if (!sent.ids.empty()) {
    // Kept sorted by id, as response batches are matched.
    std::vector<std::size_t> order(sent.ids.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sent.ids[a] < sent.ids[b]; });
    // The responses are reordered with the ids, so index k of a PendingBatch pairs the k-th
    // smallest id with its future.
    for (std::size_t i : order) {
      pending.ids.push_back(sent.ids[i]);
      pending.responses.push_back(sent.responses[i]);
    }
    batches_.push_back(std::move(pending));
  }
  return sent;
}

// A later answer to a forgotten id is reported as a response to an unsent request.
void JSONRPCConnection::forget(std::uint64_t id) { pending_.erase(id); }

void JSONRPCConnection::forget_batch(const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint64_t> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  // Removes every pending batch whose sorted ids equal these exactly.
  std::erase_if(batches_, [&](const PendingBatch& b) { return b.ids == sorted; });
}

bool JSONRPCConnection::settle(const json& id, Outcome outcome) {
  auto ours = our_id(id);
  // false tells the caller the response matched nothing it is waiting for.
  if (!ours) return false;
  auto found = pending_.find(*ours);
  if (found == pending_.end()) return false;
  ResponseFuture response = std::move(found->second);
  pending_.erase(found);  // before settling: its callbacks may call back in
  if (outcome.error)
    response.set_exception(outcome.error);
  else
    response.set_value(std::move(outcome.result));
  return true;
}

void JSONRPCConnection::process_single_response(json& payload) {
  auto parsed = parse_response(payload);
  if (auto* v = std::get_if<ResponseViolation>(&parsed)) {
    // A violation that names a pending id fails that request and raises nothing here.
    if (v->id && settle(*v->id, Outcome{nullptr, violation_error(*v)})) return;
    throw ProtocolError(v->code, v->message);
  }
  auto& response = std::get<Response>(parsed);
  if (settle(response.id, response.outcome)) return;
  // An error under a null id answers no request; it is raised as the peer's diagnostic.
  if (response.id.is_null() && response.outcome.error)
    throw ProtocolError(JSONRPC::INVALID_REQUEST, "diagnostic error received: " + describe_value(payload["error"]));
  throw ProtocolError(JSONRPC::INVALID_REQUEST, "response to unsent request (ID: " + describe_value(response.id) + ")");
}

void JSONRPCConnection::process_response_batch(json& payload) {
  std::vector<std::pair<json, Outcome>> answers;
  answers.reserve(payload.size());
  for (auto& item : payload) {
    auto parsed = parse_response(item);
    if (auto* v = std::get_if<ResponseViolation>(&parsed)) {
      // One member without an id rejects the whole batch before anything is settled.
      if (!v->id) throw ProtocolError(v->code, v->message);
      answers.emplace_back(std::move(*v->id), Outcome{nullptr, violation_error(*v)});
    } else {
      auto& response = std::get<Response>(parsed);
      answers.emplace_back(std::move(response.id), std::move(response.outcome));
    }
  }
  std::vector<std::uint64_t> ids;
  ids.reserve(answers.size());
  for (const auto& answer : answers) {
    auto ours = our_id(answer.first);
    // Any id that cannot be ours means the batch is not one we sent.
    if (!ours) throw ProtocolError(JSONRPC::INVALID_REQUEST, "response to unsent batch");
    ids.push_back(*ours);
  }
  std::vector<std::size_t> order(ids.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::vector<std::uint64_t> sorted;
  sorted.reserve(ids.size());
  for (std::size_t i : order) sorted.push_back(ids[i]);
  // Matched only by the exact id set: answers 11, 10 to a batch sent as 10, 11 give order [1, 0]
  // and sorted [10, 11], which matches. A missing, extra or repeated id does not.
  auto found = std::find_if(batches_.begin(), batches_.end(), [&](const PendingBatch& b) { return b.ids == sorted; });
  if (found == batches_.end()) throw ProtocolError(JSONRPC::INVALID_REQUEST, "response to unsent batch");
  PendingBatch batch = std::move(*found);
  // Removed before any future is set, in the same order of steps as settle().
  batches_.erase(found);
  for (std::size_t k = 0; k < order.size(); ++k) {
    Outcome& outcome = answers[order[k]].second;
    // Ordered the same way as batch.ids, so responses[k] gets the answer with the k-th smallest
    // id.
    if (outcome.error)
      batch.responses[k].set_exception(outcome.error);
    else
      batch.responses[k].set_value(std::move(outcome.result));
  }
}

JSONRPCConnection::Received JSONRPCConnection::process_request_batch(json& payload) {
  Received received;
  auto reply = std::make_shared<detail::BatchReply>();
  reply->slots.resize(payload.size());
  for (std::size_t i = 0; i < payload.size(); ++i) {
    try {
      // Each member is parsed on its own. A bad one, such as the number 1, leaves its error
      // response in its slot while the others still go through.
      Request request = parse_request(payload[i]);
      if (!request.is_notification()) {
        request.reply_to.batch = reply;
        request.reply_to.slot = i;
        ++reply->outstanding;
      }
      received.requests.push_back(std::move(request));
    } catch (const ProtocolError& e) {
      // parse_request fails only through reject(), so this is never empty.
      reply->slots[i] = e.error_response();
    }
  }
  if (reply->outstanding == 0) {  // nothing to wait for: the errors, if any, go now
    std::vector<std::string> errors;
    for (auto& slot : reply->slots)
      if (!slot.empty()) errors.push_back(std::move(slot));
    // With requests outstanding the error slots wait for answer() to send them with the rest; a
    // batch of only valid notifications gets no reply.
    if (!errors.empty()) received.reply = encode_batch(errors);
  }
  return received;
}

JSONRPCConnection::Received JSONRPCConnection::receive_message(std::string_view message) {
  if (!valid_utf8(message)) reject(JSONRPC::PARSE_ERROR, "messages must be encoded in UTF-8", nullptr);
  json payload;
  // Too-deep text is treated as invalid JSON without being parsed; the parser runs without
  // exceptions and marks bad input as discarded.
  if (!nested_too_deeply(message)) payload = json::parse(message, nullptr, false);
  else payload = json(json::value_t::discarded);
  if (payload.is_discarded()) reject(JSONRPC::PARSE_ERROR, "invalid JSON", nullptr);

  Received received;
  if (payload.is_object()) {
    // An object with "method" is a request even when it also has "result" or "error".
    if (payload.contains("method"))
      received.requests.push_back(parse_request(payload));
    else
      process_single_response(payload);
    // A response yields no requests; violations are thrown from process_single_response.
    return received;
  }
  if (payload.is_array()) {
    if (payload.empty()) reject(JSONRPC::INVALID_REQUEST, "batch is empty", nullptr);
    if (std::all_of(payload.begin(), payload.end(), is_response_object)) {
      process_response_batch(payload);
      return received;
    }
    // A mixed array is a request batch: its response members have no method and are answered with
    // METHOD_NOT_FOUND in their slots.
    return process_request_batch(payload);
  }
  // Scalars such as 5 or "x".
  reject(JSONRPC::INVALID_REQUEST, "request object must be a dictionary", nullptr);
}

// Returns the text to send, or empty when there is nothing to send yet.
std::string JSONRPCConnection::answer(const ReplyTo& to, const Outcome& outcome) {
  if (!to.id) return {};  // notifications are never answered, alone or in a batch
  std::string encoded = encode_outcome(*to.id, outcome);
  if (!to.batch) return encoded;
  auto& batch = *to.batch;
  // A slot out of range, or a batch whose reply has already been built, yields nothing.
  if (to.slot >= batch.slots.size() || batch.outstanding == 0) return {};
  batch.slots[to.slot] = std::move(encoded);
  if (--batch.outstanding != 0) return {};
  std::vector<std::string> members;
  // Member order is kept; empty slots, left by notifications, are skipped.
  for (auto& slot : batch.slots)
    if (!slot.empty()) members.push_back(std::move(slot));
  return encode_batch(members);
}

void JSONRPCConnection::fail_pending(const std::exception_ptr& error) {
  // The containers are emptied before any exception is set, so requests registered from inside
  // those callbacks go into fresh ones and are not failed here.
  auto pending = std::move(pending_);
  pending_.clear();
  auto batches = std::move(batches_);
  batches_.clear();
  for (auto& [id, response] : pending) response.set_exception(error);
  for (auto& batch : batches)
    for (auto& response : batch.responses) response.set_exception(error);
}

}  // namespace vorn::wallet::rpc
