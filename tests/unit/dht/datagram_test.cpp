/*
 * Tests how DHT datagrams are encoded and decoded. Requests, responses and errors are built with
 * the builders and compared byte for byte with what a reference encoder script emits from the same
 * fixed inputs, and each result must decode and re-encode to the same bytes. Further tests cover
 * decoded fields, how the trailing options map is normalised, rejection messages, checks on
 * builder arguments, the 54-byte compact address, contact triples and UTF-8 validation.
 */
#include "dht/serialization/datagram.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "dht/error.h"
#include "dht_test_support.h"

namespace vorn::dht::serialization {
namespace {

using testing::bytes_of;

// Fixed inputs, written the same way in the oracle scripts below.
const std::string kNode = [] {
  // 48-byte node id. The same formula appears as `node` in kFixedInputs, so a change to either
  // must be made in both.
  std::string id;
  for (int i = 0; i < 48; ++i) id.push_back(static_cast<char>((i * 7 + 3) % 256));
  return id;
}();
const std::string kRpc = [] {
  std::string id;
  // 20-byte rpc id, the length RPC_ID_LENGTH and the decoder's "expected 20" message require.
  for (int i = 100; i < 120; ++i) id.push_back(static_cast<char>(i));
  return id;
}();
// Starts with a byte above 0x7f, so it sorts after every ASCII key of the findValue answer.
const std::string kBlob = [] {
  std::string id(1, '\xff');
  for (int i = 0; i < 47; ++i) id.push_back(static_cast<char>(i));
  return id;
}();
const std::string kToken = [] {
  // 48-byte token, the length make_store checks.
  std::string id;
  for (int i = 48; i < 96; ++i) id.push_back(static_cast<char>(i));
  return id;
}();

// Script lines defining the same four values, so both sides encode identical inputs.
constexpr const char* kFixedInputs = R"(
node = bytes((i * 7 + 3) % 256 for i in range(48))
rpc = bytes(range(100, 120))
blob = b'\xff' + bytes(range(47))
token = bytes(range(48, 96))
)";

// The options map that every request ends with: protocolVersion is always 1, and "p" is present
// only for a page of 0 or more, so the default -1 leaves it out.
BDict options(std::int64_t page = -1) {
  BDict dict;
  if (page >= 0) dict[BKey(std::string("p"))] = BValue(page);
  dict[BKey(std::string("protocolVersion"))] = BValue(1);
  return dict;
}

TEST(DatagramOracle, RequestsResponsesAndErrorsMatchTheReferenceBytes) {
  const std::string script = std::string(testing::kOraclePrelude) + kFixedInputs + R"(
pv = {b'protocolVersion': 1}
emit('ping', top([0, rpc, node, b'ping', [pv]]))
emit('store', top([0, rpc, node, b'store', [blob, token, 3333, node, 0, pv]]))
emit('findNode', top([0, rpc, node, b'findNode', [blob, pv]]))
emit('findValue0', top([0, rpc, node, b'findValue', [blob, {b'p': 0, b'protocolVersion': 1}]]))
emit('findValue3', top([0, rpc, node, b'findValue', [blob, {b'p': 3, b'protocolVersion': 1}]]))
emit('pong', top([1, rpc, node, b'pong']))
emit('ok', top([1, rpc, node, b'OK']))
triples = [[node, b'1.2.3.4', 4444], [blob, b'255.255.255.254', 65535]]
emit('triples', top([1, rpc, node, triples]))
compact = bytes([1, 2, 3, 4, 0x0d, 0x05]) + node
emit('value', top([1, rpc, node, {b'token': token, b'contacts': triples, b'protocolVersion': 1, b'p': 1,
                                  blob: [compact, compact]}]))
emit('error', top([2, rpc, node, 'ValueError'.encode(), 'Invalid token: \u00e9\u20ac'.encode()]))
)";
  std::map<std::string, std::string> oracle;
  // The script's emit names are the keys looked up below, each paired with its encoded bytes.
  VORN_FASTBENCODE_ORACLE(oracle, script, "");

  // Built through encode_contact_triple so that any error in the triple form shows up in the byte
  // comparison.
  const BList triples{encode_contact_triple({kNode, "1.2.3.4", 4444}),
                      encode_contact_triple({kBlob, "255.255.255.254", 65535})};
  // Port 3333 is 13·256+5, the 0x0d, 0x05 bytes of the script's compact value.
  const std::string compact = make_compact_address(kNode, "1.2.3.4", 3333);
  BDict value;
  value[BKey(std::string("token"))] = BValue(kToken);
  value[BKey(std::string("contacts"))] = BValue(triples);
  value[BKey(std::string("protocolVersion"))] = BValue(1);
  value[BKey(std::string("p"))] = BValue(1);
  value[BKey(kBlob)] = BValue(BList{BValue(compact), BValue(compact)});

  // findValue0 passes no page, yet the script expects p 0, so make_find_value defaults to page 0.
  // The other requests carry no "p".
  const std::map<std::string, std::string> ours = {
      {"ping", RequestDatagram::make_ping(kNode, kRpc).bencode()},
      {"store", RequestDatagram::make_store(kNode, kBlob, kToken, 3333, kRpc).bencode()},
      {"findNode", RequestDatagram::make_find_node(kNode, kBlob, kRpc).bencode()},
      {"findValue0", RequestDatagram::make_find_value(kNode, kBlob, kRpc).bencode()},
      {"findValue3", RequestDatagram::make_find_value(kNode, kBlob, kRpc, 3).bencode()},
      {"pong", ResponseDatagram(RESPONSE_TYPE, kRpc, kNode, BValue("pong")).bencode()},
      {"ok", ResponseDatagram(RESPONSE_TYPE, kRpc, kNode, BValue("OK")).bencode()},
      {"triples", ResponseDatagram(RESPONSE_TYPE, kRpc, kNode, BValue(triples)).bencode()},
      {"value", ResponseDatagram(RESPONSE_TYPE, kRpc, kNode, BValue(value)).bencode()},
      {"error", ErrorDatagram(ERROR_TYPE, kRpc, kNode, "ValueError", "Invalid token: \xc3\xa9\xe2\x82\xac").bencode()},
  };
  // Equal sizes mean that a missing emit fails here instead of being compared with an empty
  // string.
  ASSERT_EQ(oracle.size(), ours.size());
  for (const auto& [name, bytes] : ours) {
    // Hex on both sides keeps a mismatch readable, since these bytes are mostly unprintable.
    EXPECT_EQ(utils::hex_encode(bytes), utils::hex_encode(oracle[name])) << name;
    // And every one of them decodes back to the same datagram.
    const Datagram decoded = decode_datagram(bytes);
    // Whichever datagram class the variant holds, re-encoding it must give back the exact input.
    std::visit([&](const auto& d) { EXPECT_EQ(d.bencode(), bytes) << name; }, decoded);
  }
}

TEST(Datagram, PingDecodesToItsFields) {
  const std::string bytes = RequestDatagram::make_ping(kNode, kRpc).bencode();
  // The map opens with integer key 0 (the type), set to 0 for a request.
  EXPECT_EQ(bytes.substr(0, 6), "di0ei0");  // integer keys, in numeric order
  const auto decoded = std::get<RequestDatagram>(decode_datagram(bytes));
  EXPECT_EQ(decoded.method, "ping");
  EXPECT_EQ(decoded.rpc_id, kRpc);
  EXPECT_EQ(decoded.node_id, kNode);
  // The only argument is the options map, which positional_args leaves out.
  EXPECT_EQ(decoded.args, (BList{BValue(options())}));
  EXPECT_TRUE(decoded.positional_args().empty());
}

TEST(Datagram, FreshRequestsGetRandomRpcIds) {
  const auto a = RequestDatagram::make_ping(kNode);
  // Without an rpc id, make_ping draws one of RPC_ID_LENGTH bytes, and two calls differ.
  const auto b = RequestDatagram::make_ping(kNode);
  EXPECT_EQ(a.rpc_id.size(), RPC_ID_LENGTH);
  EXPECT_NE(a.rpc_id, b.rpc_id);
}

TEST(Datagram, TextKeysDecodeLikeIntegerKeys) {
  // The same ping, keyed "0" to "4" as text and as integers. Both decode to equal datagrams, which
  // re-encode with integer keys.
  std::string as_text = "d1:0i0e1:120:" + kRpc + "1:248:" + kNode + "1:34:ping1:4lee";
  std::string as_int = "di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3e4:pingi4elee";
  const auto a = std::get<RequestDatagram>(decode_datagram(as_text));
  const auto b = std::get<RequestDatagram>(decode_datagram(as_int));
  EXPECT_EQ(a.bencode(), b.bencode());
  EXPECT_EQ(a.method, "ping");
  // Unknown keys, including the optional range from 100 up, are ignored.
  const std::string extra = "di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3e4:pingi4elei5ei1ei100e1:xe";
  EXPECT_EQ(std::get<RequestDatagram>(decode_datagram(extra)).bencode(), b.bencode());
}

TEST(Datagram, ArgumentsAlwaysEndWithTheOptionsMap) {
  // Decoded from the wire with a last argument that is not a map: the map is appended.
  const std::string wire = "di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3e8:findNodei4el48:" + kBlob + "ee";
  const auto request = std::get<RequestDatagram>(decode_datagram(wire));
  // The appended map is options() with no page.
  EXPECT_EQ(request.args, (BList{BValue(kBlob), BValue(options())}));
  // A map that is there keeps its entries and gains the version.
  BDict given;
  given[BKey(std::string("p"))] = BValue(2);
  given[BKey(std::string("protocolVersion"))] = BValue(0);
  const RequestDatagram made(REQUEST_TYPE, kRpc, kNode, "findValue", BList{BValue(kBlob), BValue(given)});
  // The given protocolVersion 0 is replaced by 1 while "p" is kept, which equals options(2).
  EXPECT_EQ(made.options(), options(2));
  EXPECT_EQ(made.positional_args(), (std::vector<BValue>{BValue(kBlob)}));
}

TEST(Datagram, RejectsBadDatagrams) {
  // One byte short, to reach the rpc id length message.
  const std::string rpc19 = kRpc.substr(0, 19);
  const struct {
    std::string data;
    std::string message;  // empty: any failure
  } cases[] = {
      {"di0ei3ei1e20:" + kRpc + "i2e48:" + kNode + "i3e4:ponge", "invalid datagram type"},
      {"di1e20:" + kRpc + "i2e48:" + kNode + "i3e4:ponge", "invalid datagram type"},
      {"di0e1:1i1e20:" + kRpc + "i2e48:" + kNode + "i3e4:ponge", "invalid datagram type"},
      {"di0ei1ei1e19:" + rpc19 + "i2e48:" + kNode + "i3e4:ponge", "invalid rpc node_id: 19 bytes (expected 20)"},
      {"di0ei1ei1e20:" + kRpc + "i2e47:" + kNode.substr(1) + "i3e4:ponge",
       "invalid node node_id: 47 bytes (expected 48)"},
      {"di0ei1ei1e20:" + kRpc + "i2e48:" + kNode + "e", ""},                  // no response
      {"di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3e4:pinge", ""},         // no args
      {"di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3ei1ei4elee", ""},       // method not a string
      {"di0ei0ei1e20:" + kRpc + "i2e48:" + kNode + "i3e4:pingi4e1:xe", ""},   // args not a list
      {"di0ei2ei1e20:" + kRpc + "i2e48:" + kNode + "i3e1:Xi4e2:\xff\xfe" "e", "error datagram text is not UTF-8"},
      {"li0ee", ""},
      {"", ""},
      {"d", ""},
  };
  // Any error::Error counts as a rejection. When a row gives no message, only the throw is
  // checked, and input that decodes is reported in hex.
  for (const auto& c : cases) {
    try {
      decode_datagram(c.data);
      ADD_FAILURE() << "decoded: " << utils::hex_encode(c.data);
    } catch (const error::Error& e) {
      if (!c.message.empty()) {
        EXPECT_EQ(e.message(), c.message);
      }
    }
  }
}

TEST(Datagram, ClassesCheckTheirPacketType) {
  try {
    // The constructor itself checks the packet type, so no bencode call is needed to trigger the
    // error.
    ResponseDatagram(ERROR_TYPE, kRpc, kNode, BValue("x"));
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid packet type: 2, expected 1");
  }
}

TEST(Datagram, RequestBuildersCheckArguments) {
  const struct {
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[] { RequestDatagram::make_store(kNode, kBlob.substr(1), kToken, 3333); }, "invalid blob hash length: 47"},
      {[] { RequestDatagram::make_store(kNode, kBlob, kToken + "x", 3333); }, "invalid token length: 49"},
      {[] { RequestDatagram::make_store(kNode, kBlob, kToken, 0); }, "invalid port: 0"},
      {[] { RequestDatagram::make_store(kNode, kBlob, kToken, 65536); }, "invalid port: 65536"},
      {[] { RequestDatagram::make_find_node(kNode, ""); }, "invalid key length: 0"},
      {[] { RequestDatagram::make_find_value(kNode, kBlob + kBlob); }, "invalid key length: 96"},
      {[] { RequestDatagram::make_find_value(kNode, kBlob, std::nullopt, -1); }, "cannot request a negative page (-1)"},
      {[] { RequestDatagram::make_ping(kNode, kRpc.substr(1)); }, "invalid rpc node_id: 19 bytes (expected 20)"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.message;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(CompactAddress, EncodesAndDecodes) {
  // The layout is 4 IPv4 bytes, the port high byte first (0x0d, 0x05), then the 48-byte node id,
  // so 4 + 2 + 48 = 54.
  const std::string compact = make_compact_address(kNode, "1.2.3.4", 0x0d05);
  ASSERT_EQ(compact.size(), 54u);
  EXPECT_EQ(compact.substr(0, 6), std::string("\x01\x02\x03\x04\x0d\x05", 6));
  EXPECT_EQ(compact.substr(6), kNode);
  const auto decoded = decode_compact_address(compact);
  EXPECT_EQ(decoded.node_id, kNode);
  EXPECT_EQ(decoded.address, "1.2.3.4");
  EXPECT_EQ(decoded.port, 0x0d05);
  EXPECT_EQ(decode_compact_address(make_compact_address(kNode, "255.0.0.9", 65535)).address, "255.0.0.9");
  EXPECT_EQ(make_compact_ip("10.0.255.1"), std::string("\x0a\x00\xff\x01", 4));
}

TEST(CompactAddress, RefusesBadParts) {
  const struct {
    std::function<void()> make;
    std::string message;
  } cases[] = {
      {[] { make_compact_address(kNode, "1.2.3.4", 0); }, "Invalid port: 0"},
      {[] { make_compact_address(kNode, "1.2.3.4", 65536); }, "Invalid port: 65536"},
      {[] { make_compact_address(kNode.substr(1), "1.2.3.4", 80); }, "invalid node node_id length"},
      {[] { make_compact_ip("1.2.3"); }, "invalid IPv4 length"},
      {[] { make_compact_ip("1.2.3.4.5"); }, "invalid IPv4 length"},
      {[] { make_compact_ip("1.2.3.256"); }, "invalid IPv4 address: 1.2.3.256"},
      {[] { make_compact_ip("1.2..4"); }, "invalid IPv4 address: 1.2..4"},
      {[] { make_compact_ip("a.b.c.d"); }, "invalid IPv4 address: a.b.c.d"},
      {[] { decode_compact_address(std::string(53, '\x01')); }, "invalid node node_id length"},
      {[] { decode_compact_address(std::string(55, '\x01')); }, "invalid node node_id length"},
      {[] { decode_compact_address(std::string(6, '\0') + kNode); }, "Invalid port: 0"},
  };
  for (const auto& c : cases) {
    try {
      c.make();
      ADD_FAILURE() << c.message;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(ContactTriple, DecodesOnlyTheThreeItemForm) {
  // Only a three-item list of node-id bytes, address text and an integer port decodes. A bare
  // integer, two items, a text port or an integer id each throw ValueError.
  EXPECT_EQ(decode_contact_triple(encode_contact_triple({kNode, "1.2.3.4", 4444})),
            (ContactTriple{kNode, "1.2.3.4", 4444}));
  for (const BValue& bad : {BValue(1), BValue(BList{BValue(kNode), BValue("1.2.3.4")}),
                            BValue(BList{BValue(kNode), BValue("1.2.3.4"), BValue("4444")}),
                            BValue(BList{BValue(1), BValue("1.2.3.4"), BValue(4444)})})
    EXPECT_THROW(decode_contact_triple(bad), error::ValueError);
}

TEST(Utf8, ChecksWellFormedness) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // Each refused input breaks a UTF-8 well-formedness rule, and hex_encode puts its bytes in the
  // failure output.
  for (const char* bad : {"\xff", "\xc3", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad)) << utils::hex_encode(std::string_view(bad));
}

}  // namespace
}  // namespace vorn::dht::serialization
