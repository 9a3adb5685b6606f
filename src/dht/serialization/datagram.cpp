/*
 * Builds, checks and parses DHT datagrams and the compact address forms. Each datagram class
 * checks its common fields in the KademliaDatagramBase constructor and lays its fields out under
 * integer keys in to_dict(), which bencode() turns into wire bytes. decode_datagram() goes the
 * other way: it bdecodes, indexes top-level keys by their decimal text, picks the class by the
 * type field and passes the fields through the same constructors, so a received datagram meets the
 * same checks as one built locally. The compact helpers pack IPv4 addresses, ports and node ids
 * into fixed-width bytes, and is_valid_utf8 screens the text of error datagrams.
 */
#include "dht/serialization/datagram.h"

#include <array>
#include <charconv>

#include "dht/constants.h"
#include "dht/error.h"
#include "error/errors.h"

namespace vorn::dht::serialization {

namespace {

// An empty optional gets generate_rpc_id(); a given id passes through unchecked here because the
// base constructor checks its length.
std::string fresh_or(std::optional<std::string> rpc_id) {
  return rpc_id ? std::move(*rpc_id) : generate_rpc_id();
}

void check_length(std::string_view value, std::size_t expected, std::string_view message) {
  // The actual size is appended to message, e.g. "invalid key length: 19".
  if (value.size() != expected) throw error::ValueError(std::string(message) + std::to_string(value.size()));
}

// The value of a field or the named failure when it is missing.
const BValue& field(const std::map<std::string, const BValue*>& fields, const char* key, std::string_view name) {
  // fields holds pointers into the decoded BValue, which must outlive the returned reference.
  const auto found = fields.find(key);
  if (found == fields.end()) throw error::ValueError("datagram is missing its " + std::string(name));
  return *found->second;
}

}  // namespace

KademliaDatagramBase::KademliaDatagramBase(std::int64_t type, std::string rpc, std::string node,
                                           std::int64_t expected_type)
    : packet_type(type), rpc_id(std::move(rpc)), node_id(std::move(node)) {
  // Checked in this order, so a datagram with both a wrong type and a short rpc id reports the
  // type.
  if (packet_type != expected_type)
    throw error::ValueError("invalid packet type: " + std::to_string(packet_type) + ", expected " +
                            std::to_string(expected_type));
  if (rpc_id.size() != RPC_ID_LENGTH)
    throw error::ValueError("invalid rpc node_id: " + std::to_string(rpc_id.size()) + " bytes (expected " +
                            std::to_string(RPC_ID_LENGTH) + ")");
  if (node_id.size() != HASH_LENGTH)
    throw error::ValueError("invalid node node_id: " + std::to_string(node_id.size()) + " bytes (expected " +
                            std::to_string(HASH_LENGTH) + ")");
}

std::string KademliaDatagramBase::bencode() const { return serialization::bencode(BValue(to_dict())); }

RequestDatagram::RequestDatagram(std::int64_t type, std::string rpc, std::string node, std::string method_name,
                                 BList arguments)
    : KademliaDatagramBase(type, std::move(rpc), std::move(node), REQUEST_TYPE),
      method(std::move(method_name)),
      args(std::move(arguments)) {
  // A request whose last argument is not a map gets an empty options map appended, so args is
  // never empty and positional_args() and options() can rely on args.back() being a map. Example:
  // make_ping passes no arguments and ends up with args [{"protocolVersion": PROTOCOL_VERSION}].
  if (args.empty() || !args.back().is_dict()) args.emplace_back(BDict{});
  // Any protocolVersion already in the options, including one received from a peer, is overwritten
  // with PROTOCOL_VERSION.
  args.back().as_dict()[BKey(std::string(PROTOCOL_VERSION_KEY))] = BValue(PROTOCOL_VERSION);
}

RequestDatagram RequestDatagram::make_ping(std::string from_node_id, std::optional<std::string> rpc_id) {
  return RequestDatagram(REQUEST_TYPE, fresh_or(std::move(rpc_id)), std::move(from_node_id), "ping", {});
}

RequestDatagram RequestDatagram::make_store(std::string from_node_id, std::string blob_hash, std::string token,
                                            std::int64_t port, std::optional<std::string> rpc_id) {
  check_length(blob_hash, HASH_LENGTH, "invalid blob hash length: ");
  check_length(token, HASH_LENGTH, "invalid token length: ");
  // The port must fit an unsigned 16-bit value and may not be 0.
  if (port < 1 || port > 65535) throw error::ValueError("invalid port: " + std::to_string(port));
  // The sender's id goes both into the arguments and, below, into the node_id field, so it is
  // copied here and moved only afterwards.
  BList args{BValue(std::move(blob_hash)), BValue(std::move(token)), BValue(port), BValue(from_node_id),
             BValue(std::int64_t{0})};
  return RequestDatagram(REQUEST_TYPE, fresh_or(std::move(rpc_id)), std::move(from_node_id), "store",
                         std::move(args));
}

RequestDatagram RequestDatagram::make_find_node(std::string from_node_id, std::string key,
                                                std::optional<std::string> rpc_id) {
  check_length(key, HASH_LENGTH, "invalid key length: ");
  BList args{BValue(std::move(key))};
  return RequestDatagram(REQUEST_TYPE, fresh_or(std::move(rpc_id)), std::move(from_node_id), "findNode",
                         std::move(args));
}

RequestDatagram RequestDatagram::make_find_value(std::string from_node_id, std::string key,
                                                 std::optional<std::string> rpc_id, std::int64_t page) {
  check_length(key, HASH_LENGTH, "invalid key length: ");
  // Pages start at 0; the page travels in the options map under PAGE_KEY, not as a positional
  // argument.
  if (page < 0) throw error::ValueError("cannot request a negative page (" + std::to_string(page) + ")");
  BDict options;
  options[BKey(std::string(PAGE_KEY))] = BValue(page);
  BList args{BValue(std::move(key)), BValue(std::move(options))};
  return RequestDatagram(REQUEST_TYPE, fresh_or(std::move(rpc_id)), std::move(from_node_id), "findValue",
                         std::move(args));
}

// Copies every argument but the last, which the constructor guarantees is the options map.
std::vector<BValue> RequestDatagram::positional_args() const { return {args.begin(), args.end() - 1}; }

const BDict& RequestDatagram::options() const { return args.back().as_dict(); }

BDict RequestDatagram::to_dict() const {
  BDict dict;
  // Keys are the field positions as integers, so the map is already in wire order 0, 1, 2, 3, 4.
  dict[BKey(std::int64_t{0})] = BValue(packet_type);
  dict[BKey(std::int64_t{1})] = BValue(rpc_id);
  dict[BKey(std::int64_t{2})] = BValue(node_id);
  dict[BKey(std::int64_t{3})] = BValue(method);
  dict[BKey(std::int64_t{4})] = BValue(args);
  return dict;
}

ResponseDatagram::ResponseDatagram(std::int64_t type, std::string rpc, std::string node, BValue value)
    : KademliaDatagramBase(type, std::move(rpc), std::move(node), RESPONSE_TYPE), response(std::move(value)) {}

BDict ResponseDatagram::to_dict() const {
  BDict dict;
  dict[BKey(std::int64_t{0})] = BValue(packet_type);
  dict[BKey(std::int64_t{1})] = BValue(rpc_id);
  dict[BKey(std::int64_t{2})] = BValue(node_id);
  dict[BKey(std::int64_t{3})] = response;
  return dict;
}

ErrorDatagram::ErrorDatagram(std::int64_t type, std::string rpc, std::string node, std::string kind,
                             std::string message)
    : KademliaDatagramBase(type, std::move(rpc), std::move(node), ERROR_TYPE),
      exception_type(std::move(kind)),
      response(std::move(message)) {}

BDict ErrorDatagram::to_dict() const {
  BDict dict;
  dict[BKey(std::int64_t{0})] = BValue(packet_type);
  dict[BKey(std::int64_t{1})] = BValue(rpc_id);
  dict[BKey(std::int64_t{2})] = BValue(node_id);
  dict[BKey(std::int64_t{3})] = BValue(exception_type);
  dict[BKey(std::int64_t{4})] = BValue(response);
  return dict;
}

Datagram decode_datagram(std::string_view data) {
  const BValue decoded = bdecode(data);
  // Field position as decimal text -> value. Integer keys go in first so they win over the
  // same key sent as text.
  std::map<std::string, const BValue*> fields;
  // emplace never replaces, so the integer pass fills each position first and the text pass only
  // adds keys still free. Example: {0: 1, "0": 2} yields type 1, a response.
  for (const auto& [key, value] : decoded.as_dict())
    if (const auto* number = std::get_if<std::int64_t>(&key)) fields.emplace(std::to_string(*number), &value);
  for (const auto& [key, value] : decoded.as_dict())
    if (const auto* text = std::get_if<std::string>(&key)) fields.emplace(*text, &value);

  const auto type_field = fields.find("0");
  // A type that is missing or not an integer fails with the same message as an unknown one.
  if (type_field == fields.end() || !type_field->second->is_int()) throw error::ValueError("invalid datagram type");
  const std::int64_t type = type_field->second->as_int();
  if (type != REQUEST_TYPE && type != RESPONSE_TYPE && type != ERROR_TYPE)
    throw error::ValueError("invalid datagram type");

  // Copied, because the datagram owns its fields while decoded is freed on return.
  std::string rpc_id = field(fields, "1", "rpc_id").as_bytes("rpc_id");
  std::string node_id = field(fields, "2", "node_id").as_bytes("node_id");
  if (type == REQUEST_TYPE) {
    std::string method = field(fields, "3", "method").as_bytes("method");
    BList args = field(fields, "4", "args").as_list("args");
    // The constructor repeats the type and length checks and adds an options map if the peer sent
    // none.
    return RequestDatagram(type, std::move(rpc_id), std::move(node_id), std::move(method), std::move(args));
  }
  if (type == RESPONSE_TYPE)
    return ResponseDatagram(type, std::move(rpc_id), std::move(node_id), field(fields, "3", "response"));
  std::string kind = field(fields, "3", "exception_type").as_bytes("exception_type");
  std::string message = field(fields, "4", "response").as_bytes("response");
  // Only error datagrams carry text, and both strings must be well-formed UTF-8.
  if (!is_valid_utf8(kind) || !is_valid_utf8(message)) throw error::ValueError("error datagram text is not UTF-8");
  return ErrorDatagram(type, std::move(rpc_id), std::move(node_id), std::move(kind), std::move(message));
}

std::string make_compact_ip(std::string_view address) {
  std::string compact;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = address.find('.', start);
    // With no further dot, npos as the count takes the rest of the string.
    const std::string_view part = address.substr(start, dot == std::string_view::npos ? dot : dot - start);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Each part must be decimal digits only, at most 255; from_chars rejects a leading sign, and
    // the end check rejects trailing text such as "1a".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || value > 255)
      throw error::ValueError("invalid IPv4 address: " + std::string(address));
    compact.push_back(static_cast<char>(value));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Parts are counted only here, so "1.2.3" or "1.2.3.4.5" fail as a length error rather than an
  // address error.
  if (compact.size() != 4) throw error::ValueError("invalid IPv4 length");
  return compact;
}

std::string make_compact_address(std::string_view node_id, std::string_view address, std::int64_t port) {
  std::string compact = make_compact_ip(address);
  if (port < 1 || port > 65535) throw error::ValueError("Invalid port: " + std::to_string(port));
  if (node_id.size() != HASH_LENGTH) throw error::ValueError("invalid node node_id length");
  // Big-endian: port 4444 is 0x115C, giving bytes 0x11 then 0x5C.
  compact.push_back(static_cast<char>((port >> 8) & 0xff));
  compact.push_back(static_cast<char>(port & 0xff));
  compact += node_id;
  return compact;
}

CompactAddress decode_compact_address(std::string_view compact) {
  // Checking the size against 6 first keeps the unsigned subtraction from wrapping on shorter
  // input; the rest must be exactly one node id.
  if (compact.size() < 6 || compact.size() - 6 != HASH_LENGTH) throw error::ValueError("invalid node node_id length");
  const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(compact[i])); };
  // Bytes 4 and 5 hold the port high byte first, mirroring make_compact_address.
  const auto port = static_cast<std::uint16_t>((byte(4) << 8) | byte(5));
  if (port == 0) throw error::ValueError("Invalid port: 0");
  std::string address = std::to_string(byte(0)) + "." + std::to_string(byte(1)) + "." + std::to_string(byte(2)) +
                        "." + std::to_string(byte(3));
  return CompactAddress{std::string(compact.substr(6)), std::move(address), port};
}

BValue encode_contact_triple(const ContactTriple& triple) {
  return BValue(BList{BValue(triple.node_id), BValue(triple.address), BValue(triple.udp_port)});
}

ContactTriple decode_contact_triple(const BValue& value) {
  const BList& items = value.as_list("contact triple");
  // Each item's kind is checked by its accessor, which names it in the error, e.g. "contact port
  // is not an integer".
  if (items.size() != 3) throw error::ValueError("contact triple does not have three items");
  return ContactTriple{items[0].as_bytes("contact node id"), items[1].as_bytes("contact address"),
                       items[2].as_int("contact port")};
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < text.size()) {
    const unsigned char c = at(i);
    std::size_t length;
    std::uint32_t code;
    // ASCII bytes stand alone; a lead byte's top bits give the sequence length and its low bits
    // the start of the code point.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      length = 2;
      code = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3;
      code = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4;
      code = c & 0x07;
    } else {
      // Continuation bytes 0x80 to 0xBF and bytes from 0xF8 up cannot start a sequence.
      return false;
    }
    // Rejects a sequence cut off by the end of the text.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((at(i + k) & 0xc0) != 0x80) return false;
      code = (code << 6) | (at(i + k) & 0x3f);
    }
    static constexpr std::array<std::uint32_t, 5> kMinimum{0, 0, 0x80, 0x800, 0x10000};
    // kMinimum[length] is the smallest code point that needs that many bytes, so overlong forms
    // fail: C0 80 decodes to 0, below 0x80. Surrogates and values past 0x10FFFF are not
    // characters.
    if (code < kMinimum[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

}  // namespace vorn::dht::serialization
