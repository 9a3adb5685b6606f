/*
 * Tests KademliaProtocol: how it answers incoming ping, store, findNode and findValue requests,
 * how its own requests complete, fail or time out, and how peers reach its ping queue and routing
 * table. ProtocolTest wires one protocol to a RecordingTransport that keeps every outgoing
 * datagram. Tests feed it datagrams through deliver or ask, and drain the io_context with
 * test::settle after each step, advancing a ManualClock so timers fire deterministically. TwoNodes
 * links two protocols over a MemoryNetwork for end-to-end store and RPC flows, and the last UDP
 * test uses real sockets on loopback. Peer records are shared across tests, so a test that changes
 * a TCP port uses its own ids or restores the port.
 */
#include "dht/protocol/protocol.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "blob/completed_blobs.h"
#include "dht/error.h"
#include "dht/protocol/memory_transport.h"
#include "dht/protocol/udp_transport.h"
#include "dht_test_support.h"
#include "utils/async_support.h"
#include "utils/clock.h"
#include "utils/metrics.h"

namespace vorn::dht::protocol {
namespace {

using serialization::BKey;
using serialization::Datagram;
using serialization::decode_datagram;
using testing::address_of;
using testing::id_of;
using testing::id_with;
using testing::peer_of;

namespace asio = boost::asio;

// Keeps what the protocol sends; can be told to fail like a full socket.
class RecordingTransport final : public DatagramTransport {
 public:
  // One outgoing datagram together with the endpoint it was addressed to.
  struct Sent {
    std::string data;
    std::string address;
    std::uint16_t port;
  };

  // While fail_with is set, every send throws SendError with that code and records nothing, which
  // lets tests see how send errors propagate.
  void send_to(std::string_view data, const std::string& address, std::uint16_t port) override {
    if (fail_with) throw SendError("refused", *fail_with);
    sent.push_back({std::string(data), address, port});
  }
  // A second close does nothing; the first one reports connection_lost to the protocol if one is
  // attached.
  void close() override {
    if (closed) return;
    closed = true;
    if (protocol) protocol->connection_lost();
  }
  bool is_closing() const override { return closed; }

  std::vector<Sent> sent;
  std::optional<std::error_code> fail_with;
  // Not owned. Whoever connects the transport sets it and must clear it before the protocol is
  // destroyed, so close never calls into a freed object.
  DatagramProtocol* protocol = nullptr;
  bool closed = false;
};

// Captured<T> holds the outcome of a spawned operation: its done flag, its value or exception, and
// error_text.
template <typename T>
using Captured = testing::Outcome<T>;

// Our own node id: requests claiming it are refused, and responses from it fail the request.
const std::string kOwnId = id_of(1000);

// Every node listens on UDP 4444. external_ip and peer_port are optional, and a node without an
// external address cannot list itself as a blob holder.
ProtocolSettings settings_for(std::string node_id, std::optional<std::string> ip = std::nullopt,
                              std::optional<std::int64_t> peer_port = std::nullopt) {
  ProtocolSettings settings;
  settings.node_id = std::move(node_id);
  settings.external_ip = std::move(ip);
  settings.udp_port = 4444;
  settings.peer_port = peer_port;
  return settings;
}

class ProtocolTest : public ::testing::Test {
 protected:
  // The transport is connected in the constructor. start() is left to the tests that need the
  // routing task.
  ProtocolTest() { connect(); }
  // The ping queue is stopped only if a test started it, because a second stop throws. Settling
  // afterwards lets stopped coroutines unwind before the members they use are destroyed.
  ~ProtocolTest() override {
    if (protocol.ping_queue().running()) protocol.ping_queue().stop();
    protocol.stop();
    test::settle(context);
  }

  void connect() {
    transport = std::make_shared<RecordingTransport>();
    transport->protocol = &protocol;
    protocol.connection_made(transport);
  }

  // Spawns the operation and runs the context until it is idle without moving the clock, so the
  // outcome shows what happened before any timer could fire.
  template <typename T>
  std::shared_ptr<Captured<T>> start(utils::Awaitable<T> operation) {
    auto out = std::make_shared<Captured<T>>();
    test::spawn(context, testing::capture(std::move(operation), out));
    test::settle(context);
    return out;
  }

  void deliver(const std::string& data, const std::string& address = "1.2.3.4", std::uint16_t port = 4444) {
    protocol.datagram_received(data, address, port);
    test::settle(context);
  }

  // A request from a stranger; returns what we answered, if anything.
  std::optional<Datagram> ask(const RequestDatagram& request, const std::string& address = "1.2.3.4",
                              std::uint16_t port = 4444) {
    // A nullopt answer means the request was dropped. Otherwise exactly one datagram must have
    // gone back, to the asker's own address and port.
    const std::size_t before = transport->sent.size();
    deliver(request.bencode(), address, port);
    if (transport->sent.size() == before) return std::nullopt;
    EXPECT_EQ(transport->sent.size(), before + 1);
    EXPECT_EQ(transport->sent.back().address, address);
    EXPECT_EQ(transport->sent.back().port, port);
    return decode_datagram(transport->sent.back().data);
  }

  // The third argument of make_find_value is the rpc id, left to the default; page picks the slice
  // of holders to return.
  BDict ask_find_value(const std::string& key, std::int64_t page, const std::string& from = id_of(1),
                       const std::string& address = "1.2.3.4") {
    const auto answer = ask(RequestDatagram::make_find_value(from, key, std::nullopt, page), address);
    EXPECT_TRUE(answer);
    return std::get<ResponseDatagram>(*answer).response.as_dict();
  }

  // Moves the clock, then runs whatever became due as a result.
  void advance(double seconds) {
    clock.advance(seconds);
    test::settle(context);
  }

  // The request the protocol sent last.
  RequestDatagram last_request() { return std::get<RequestDatagram>(decode_datagram(transport->sent.back().data)); }

  utils::ManualClock clock{5000.0};
  asio::io_context context;
  PeerManager manager{clock};
  std::shared_ptr<blob::CompletedBlobs> completed = std::make_shared<blob::CompletedBlobs>();
  KademliaProtocol protocol{context.get_executor(), clock, manager, settings_for(kOwnId, "5.6.7.8", 3333), completed};
  std::shared_ptr<RecordingTransport> transport;
};

// The pong carries the request's rpc id and our node id. The unknown sender goes to the ping
// queue, not straight into the routing table.
TEST_F(ProtocolTest, AnswersPingAndQueuesAnUnknownSender) {
  const auto request = RequestDatagram::make_ping(id_of(1));
  const auto answer = ask(request);
  ASSERT_TRUE(answer);
  const auto& response = std::get<ResponseDatagram>(*answer);
  EXPECT_EQ(response.rpc_id, request.rpc_id);
  EXPECT_EQ(response.node_id, kOwnId);
  EXPECT_EQ(response.response, BValue("pong"));
  EXPECT_EQ(protocol.ping_queue().size(), 1u);
  EXPECT_TRUE(protocol.routing_table().get_peers().empty());
}

// Senders on a private address, on loopback or on a privileged port get no answer and are not
// queued.
TEST_F(ProtocolTest, DropsRequestsFromInvalidSendersWithoutAnswer) {
  EXPECT_FALSE(ask(RequestDatagram::make_ping(id_of(1)), "10.0.0.1"));
  EXPECT_FALSE(ask(RequestDatagram::make_ping(id_of(1)), "127.0.0.1"));
  EXPECT_FALSE(ask(RequestDatagram::make_ping(id_of(1)), "1.2.3.4", 80));
  EXPECT_EQ(protocol.ping_queue().size(), 0u);
}

TEST_F(ProtocolTest, RejectedRequestsAreAnsweredWithErrors) {
  const std::string blob = id_of(50);
  const std::string token = protocol.node_rpc().make_token(std::string("\x01\x02\x03\x04", 4));
  const auto raw = [](std::string method, BList args, std::string from = id_of(1)) {
    return RequestDatagram(serialization::REQUEST_TYPE, generate_rpc_id(), std::move(from), std::move(method),
                           std::move(args));
  };
  // Rows pair a malformed request with the exception type and message sent back. A method name
  // with an invalid byte is echoed with that byte replaced. store needs exactly five arguments and
  // refuses TCP ports 0 and 65535. findNode and findValue check the key length, and a findValue
  // page must be an integer.
  const struct {
    RequestDatagram request;
    std::string kind;
    std::string message;
  } cases[] = {
      {raw("bogus", {}), "InvalidMethodError", "Invalid method: bogus"},
      {raw("b\xffgus", {}), "InvalidMethodError", "Invalid method: b\xef\xbf\xbdgus"},
      {raw("store", {BValue(blob), BValue(id_of(9)), BValue(3333), BValue(id_of(1)), BValue(0)}), "ValueError",
       "Invalid token"},
      {raw("store", {BValue(blob), BValue(token), BValue(65535), BValue(id_of(1)), BValue(0)}), "ValueError",
       "invalid tcp port: 65535"},
      {raw("store", {BValue(blob), BValue(token), BValue(0), BValue(id_of(1)), BValue(0)}), "ValueError",
       "invalid tcp port: 0"},
      {raw("store", {BValue(blob.substr(1)), BValue(token), BValue(3333), BValue(id_of(1)), BValue(0)}), "ValueError",
       "invalid length of blob hash: 47"},
      {raw("store", {BValue(blob), BValue(token), BValue(3333), BValue(id_of(1))}), "ValueError",
       "store takes five arguments, 4 given"},
      {raw("findNode", {BValue(blob.substr(1))}), "ValueError", "invalid contact node_id length: 47"},
      {raw("findNode", {}), "ValueError", "findNode takes a key"},
      {raw("findValue", {BValue("short")}), "ValueError", "invalid blob_exchange hash length: 5"},
      {raw("findValue", {BValue(blob), BValue(BDict{{BKey(std::string("p")), BValue("x")}})}), "ValueError",
       "page is not an integer"},
      {raw("ping", {}, kOwnId), "RuntimeError", "incoming request is from our node id"},
  };
  // Each refusal comes back as an ErrorDatagram with the request's rpc id, the exception type name
  // and the message.
  for (const auto& c : cases) {
    const auto answer = ask(c.request);
    ASSERT_TRUE(answer) << c.message;
    const auto* error = std::get_if<ErrorDatagram>(&*answer);
    ASSERT_TRUE(error) << c.message;
    EXPECT_EQ(error->rpc_id, c.request.rpc_id);
    EXPECT_EQ(error->exception_type, c.kind);
    EXPECT_EQ(error->response, c.message);
  }
  // None of the refused stores reached the data store.
  EXPECT_TRUE(protocol.data_store().keys().empty());
  // Sending an error counts against the sender.
  EXPECT_EQ(manager.contact_triple_is_good(id_of(1), "1.2.3.4", 4444), false);
}

// The token comes from a findValue answer and is tied to the asking address.
TEST_F(ProtocolTest, StoreWithATokenRecordsTheSenderAndItsPort) {
  const std::string blob = id_of(50);
  const BDict first = ask_find_value(blob, 0);
  const std::string token = first.at(BKey(std::string("token"))).as_bytes();
  // A token made for another address is refused, and teaches the shared record nothing.
  const auto before = make_kademlia_peer(id_of(2), "1.2.3.5", 4444);
  const auto elsewhere = ask(RequestDatagram::make_store(id_of(2), blob, token, 3333), "1.2.3.5");
  EXPECT_EQ(std::get<ErrorDatagram>(*elsewhere).response, "Invalid token");
  // before has the same id and endpoint as the refused store and so shares its record, whose TCP
  // port stays unset.
  EXPECT_EQ(before.tcp_port(), std::nullopt);

  // store accepts port 80, even though that holder will not be handed out.
  const auto answer = ask(RequestDatagram::make_store(id_of(1), blob, token, 80));
  EXPECT_EQ(std::get<ResponseDatagram>(*answer).response, BValue("OK"));
  const auto holders = protocol.data_store().get_peers_for_blob(blob);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0], peer_of(id_of(1), 0x304));
  EXPECT_EQ(holders[0].tcp_port(), 80);
  EXPECT_EQ(protocol.data_store().keys(), std::vector<std::string>{blob});

  // A privileged port is stored but never handed out: no blob server listens there.
  EXPECT_FALSE(ask_find_value(blob, 0, id_of(3), "1.2.3.6").contains(BKey(blob)));
  // Stored again with another port: the shared record changes, the entry stays one.
  EXPECT_EQ(std::get<ResponseDatagram>(*ask(RequestDatagram::make_store(id_of(1), blob, token, 3334))).response,
            BValue("OK"));
  // Still one announcement: the repeat store by the same holder for the same blob updated the
  // existing entry.
  EXPECT_EQ(protocol.data_store().announcements(), 1u);
  // holders was read before the second store, yet it shows 3334 because it shares the interned
  // record.
  EXPECT_EQ(holders[0].tcp_port(), 3334);
  // The holder is handed out to others, with its TCP port, but not to itself.
  const BDict other = ask_find_value(blob, 0, id_of(3), "1.2.3.6");
  // The entry is the holder's compact TCP address: IP, then the new port 3334, then its node id.
  EXPECT_EQ(other.at(BKey(blob)).as_list(),
            BList{BValue(serialization::make_compact_address(id_of(1), "1.2.3.4", 3334))});
  EXPECT_FALSE(ask_find_value(blob, 0).contains(BKey(blob)));
}

// A store from a source at its bound is answered like one to a full store; the node goes on
// answering, and other sources still store.
TEST_F(ProtocolTest, SourceAtItsBoundIsRefusedWhileOthersStore) {
  const std::string source = "1.2.3.4";
  for (std::size_t n = 0; n < MAX_STORED_ANNOUNCEMENTS_PER_ADDRESS; ++n)
    protocol.data_store().add_peer_to_blob(make_kademlia_peer(id_of(6000 + n % 4), source, 4444, 3333),
                                           id_of(200000 + n));
  const std::string blob = id_of(50);
  // Each store first fetches a token with findValue from the same id and address, because tokens
  // are bound to the asking address.
  const auto store_from = [&](const std::string& from_id, const std::string& address) {
    const std::string token = ask_find_value(blob, 0, from_id, address).at(BKey(std::string("token"))).as_bytes();
    return ask(RequestDatagram::make_store(from_id, blob, token, 3333), address);
  };
  const auto refused = store_from(id_of(6100), source);
  ASSERT_TRUE(refused);
  const auto* error = std::get_if<ErrorDatagram>(&*refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->exception_type, "ValueError");
  EXPECT_EQ(error->response, "data store is full");
  // The refused store left no entry for the blob.
  EXPECT_FALSE(protocol.data_store().has_peers_for_blob(blob));

  const auto stored = store_from(id_of(6101), "1.2.3.5");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::get<ResponseDatagram>(*stored).response, BValue("OK"));
  EXPECT_EQ(protocol.data_store().get_peers_for_blob(blob), std::vector<KademliaPeer>{peer_of(id_of(6101), 0x305)});
}

// Holders that cannot serve blobs (no TCP port, or a privileged one set on the shared record
// after the store) are left out of the page without spoiling the answer or the page count.
TEST_F(ProtocolTest, HoldersWithoutAUsablePortAreLeftOut) {
  const std::string blob = id_of(51);
  const auto valid = make_kademlia_peer(id_of(7000), address_of(7000), 4444, 3333);
  const auto no_port = make_kademlia_peer(id_of(7001), address_of(7001), 4444);
  const auto low_port = make_kademlia_peer(id_of(7002), address_of(7002), 4444, 4000);
  for (const auto& holder : {no_port, valid, low_port}) protocol.data_store().add_peer_to_blob(holder, blob);
  // Set after the store, through the shared record. The data store still keeps the holder, and the
  // page filter drops it when it builds an answer.
  low_port.update_tcp_port(1023);
  ASSERT_EQ(protocol.data_store().get_peers_for_blob(blob).size(), 3u);

  const BDict answer = ask_find_value(blob, 0);
  EXPECT_EQ(answer.at(BKey(blob)).as_list(), BList{BValue(valid.compact_address_tcp())});
  // p counts pages of usable holders only: one usable holder here, one page.
  EXPECT_EQ(answer.at(BKey(std::string("p"))), BValue(1));
  // The edges of the usable range.
  low_port.update_tcp_port(1024);
  // 1024 is accepted, so low_port counts again.
  EXPECT_EQ(ask_find_value(blob, 0).at(BKey(blob)).as_list().size(), 2u);
  valid.update_tcp_port(65535);
  // 65535 is still usable for a holder being handed out.
  EXPECT_EQ(ask_find_value(blob, 0).at(BKey(blob)).as_list().size(), 2u);
  // Only unusable holders: no page under the key at all.
  valid.update_tcp_port(0);
  low_port.update_tcp_port(1);
  const BDict none = ask_find_value(blob, 0);
  EXPECT_FALSE(none.contains(BKey(blob)));
  EXPECT_EQ(none.at(BKey(std::string("p"))), BValue(0));
  // Restores the shared record, which outlives this test.
  valid.update_tcp_port(3333);
}

// The table fixes p for each holder count. Pages 0 through p are fetched, and each page is full
// with K entries until the holders run out, after which the key is absent. For some counts the
// page at index p is empty.
TEST_F(ProtocolTest, FindValuePagesHolders) {
  const std::string blob = id_of(50);
  const struct {
    unsigned holders;
    std::int64_t pages;
  } cases[] = {{0, 0}, {1, 1}, {8, 1}, {9, 2}, {17, 2}, {18, 3}, {20, 3}};
  for (const auto& c : cases) {
    const std::string key = id_of(50 + c.holders);
    std::set<std::string> expected;
    for (unsigned i = 0; i < c.holders; ++i) {
      const auto holder = make_kademlia_peer(id_of(2000 + i), address_of(2000 + i), 4444, 3333);
      protocol.data_store().add_peer_to_blob(holder, key);
      expected.insert(holder.compact_address_tcp());
    }
    std::vector<std::string> seen;
    for (std::int64_t page = 0; page <= c.pages; ++page) {
      const BDict answer = ask_find_value(key, page);
      EXPECT_EQ(answer.at(BKey(std::string("p"))), BValue(c.pages)) << c.holders;
      EXPECT_EQ(answer.at(BKey(std::string("protocolVersion"))), BValue(1));
      EXPECT_EQ(answer.at(BKey(std::string("token"))).as_bytes().size(), HASH_LENGTH);
      // contacts are included only on page 0.
      EXPECT_EQ(answer.contains(BKey(std::string("contacts"))), page == 0);
      const auto entries = answer.find(BKey(key));
      // Pages are full up to the last one that has holders; beyond it the key is absent.
      const std::size_t on_page =
          std::min<std::size_t>(K, c.holders > static_cast<std::size_t>(page) * K ? c.holders - page * K : 0);
      if (on_page == 0) {
        EXPECT_EQ(entries, answer.end()) << c.holders << " page " << page;
        continue;
      }
      ASSERT_NE(entries, answer.end()) << c.holders << " page " << page;
      ASSERT_EQ(entries->second.as_list().size(), on_page);
      for (const auto& entry : entries->second.as_list()) seen.push_back(entry.as_bytes());
    }
    // Set equality plus an equal size proves every holder appears on exactly one page.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), expected) << c.holders;
    EXPECT_EQ(seen.size(), expected.size());
  }
}

// The shuffled order stays fixed across repeated calls and across different askers, so pages never
// overlap or skip holders.
TEST_F(ProtocolTest, HolderOrderIsTheSameOnEveryCall) {
  const std::string blob = id_of(50);
  std::vector<std::string> arrival;
  for (unsigned i = 0; i < 20; ++i) {
    const auto holder = make_kademlia_peer(id_of(2000 + i), address_of(2000 + i), 4444, 3333);
    protocol.data_store().add_peer_to_blob(holder, blob);
    arrival.push_back(holder.compact_address_tcp());
  }
  const auto page_of = [&](std::int64_t page) { return ask_find_value(blob, page).at(BKey(blob)).as_list(); };
  const BList first = page_of(0);
  EXPECT_EQ(page_of(0), first);
  EXPECT_EQ(ask_find_value(blob, 0, id_of(7), "1.2.3.9").at(BKey(blob)).as_list(), first);
  // Shuffled, not arrival order.
  BList in_arrival_order;
  for (std::size_t i = 0; i < K; ++i) in_arrival_order.emplace_back(arrival[i]);
  EXPECT_NE(first, in_arrival_order);
  // A page count too large for any index is an empty page, not an overflow.
  EXPECT_FALSE(ask_find_value(blob, std::numeric_limits<std::int64_t>::max()).contains(BKey(blob)));
  // A negative page counts as page 0.
  EXPECT_EQ(ask_find_value(blob, 0).at(BKey(blob)).as_list(),
            std::get<ResponseDatagram>(*ask(RequestDatagram(serialization::REQUEST_TYPE, generate_rpc_id(), id_of(1),
                                                            "findValue",
                                                            BList{BValue(blob), BValue(BDict{{BKey(std::string("p")),
                                                                                              BValue(-5)}})})))
                .response.as_dict()
                .at(BKey(blob))
                .as_list());
}

TEST_F(ProtocolTest, NodeHoldingTheBlobNamesItselfLast) {
  const std::string blob = id_of(50);
  // completed is keyed by the hex form of the blob hash.
  completed->insert(utils::hex_encode(blob));
  for (unsigned i = 0; i < 3; ++i)
    protocol.data_store().add_peer_to_blob(make_kademlia_peer(id_of(2000 + i), address_of(2000 + i), 4444, 3333),
                                           blob);
  const BList holders = ask_find_value(blob, 0).at(BKey(blob)).as_list();
  ASSERT_EQ(holders.size(), 4u);
  EXPECT_EQ(holders.back(), BValue(serialization::make_compact_address(kOwnId, "5.6.7.8", 3333)));
  EXPECT_EQ(ask_find_value(blob, 0).at(BKey(std::string("p"))), BValue(1));
  // Without a known external address it cannot name itself.
  protocol.set_external_ip(std::nullopt);
  // With the external IP cleared, only the three stored holders remain.
  EXPECT_EQ(ask_find_value(blob, 0).at(BKey(blob)).as_list().size(), 3u);
  completed->erase(utils::hex_encode(blob));
}

// The bencoded findValue and findNode answers must match, byte for byte, the output of a script
// run by VORN_FASTBENCODE_ORACLE on the same inputs.
TEST_F(ProtocolTest, AnswersMatchTheReferenceBytes) {
  const std::string blob = std::string(1, '\xfe') + id_of(50).substr(1);
  completed->insert(utils::hex_encode(blob));
  protocol.data_store().add_peer_to_blob(make_kademlia_peer(id_of(2000), "9.9.9.9", 4444, 3333), blob);
  const auto contact = peer_of(std::string(1, '\x80') + id_of(60).substr(1), 0x0707, 5555);
  TreeRoutingTable::Probe probe;  // the table has room: never called
  ASSERT_TRUE(test::run(context, protocol.routing_table().add_peer(contact, probe)));

  // Fixed 20-byte rpc ids make the response bytes reproducible.
  const auto find_value = RequestDatagram::make_find_value(id_of(1), blob, std::string(20, 'r'));
  const std::string value_bytes = [&] {
    ask(find_value);
    return transport->sent.back().data;
  }();
  const auto find_node = RequestDatagram::make_find_node(id_of(1), blob, std::string(20, 's'));
  ask(find_node);
  const std::string node_bytes = transport->sent.back().data;
  // make_token for the asker's compact IP reproduces the token put in the findValue answer,
  // because the secret has not changed between the two calls.
  const std::string token = protocol.node_rpc().make_token(std::string("\x01\x02\x03\x04", 4));

  // The script gives the expected responses. The contact appears as an address and UDP port
  // triple, and our own holder entry follows the stored one. findNode answers with the same
  // contacts list.
  const std::string script = std::string(testing::kOraclePrelude) + R"(
own, blob, contact, holder, token = (bytes.fromhex(x) for x in sys.stdin.read().split())
triples = [[contact, b'1.2.7.7', 5555]]
compact = lambda ip, port, node: bytes(ip) + port.to_bytes(2, 'big') + node
holders = [compact([9, 9, 9, 9], 3333, holder), compact([5, 6, 7, 8], 3333, own)]
emit('value', top([1, b'r' * 20, own, {b'token': token, b'contacts': triples, b'protocolVersion': 1, b'p': 1,
                                       blob: holders}]))
emit('node', top([1, b's' * 20, own, triples]))
)";
  // Space-separated hex values, read by the script in the order own, blob, contact, holder, token.
  const std::string input = utils::hex_encode(kOwnId) + " " + utils::hex_encode(blob) + " " +
                            utils::hex_encode(*contact.node_id()) + " " + utils::hex_encode(id_of(2000)) + " " +
                            utils::hex_encode(token);
  std::map<std::string, std::string> oracle;
  VORN_FASTBENCODE_ORACLE(oracle, script, input);
  // Comparing in hex gives readable diffs when the bytes differ.
  EXPECT_EQ(utils::hex_encode(value_bytes), utils::hex_encode(oracle["value"]));
  EXPECT_EQ(utils::hex_encode(node_bytes), utils::hex_encode(oracle["node"]));
  completed->erase(utils::hex_encode(blob));
}

// A response from the right address but a different port still completes the request. The reply is
// credited to the port that was asked, 4444, and the new port 5555 is paired with the responder's
// id.
TEST_F(ProtocolTest, ResponseFromTheSameAddressOnAnotherPortCompletesTheRequest) {
  const auto peer = peer_of(id_of(1), 0x304);
  auto result = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  EXPECT_EQ(transport->sent.back().port, 4444);
  const auto request = last_request();
  EXPECT_EQ(protocol.pending_requests(), 1u);
  deliver(ResponseDatagram(serialization::RESPONSE_TYPE, request.rpc_id, id_of(1), BValue("pong")).bencode(),
          "1.2.3.4", 5555);
  ASSERT_TRUE(result->done);
  ASSERT_TRUE(result->value) << result->error_text();
  EXPECT_EQ(result->value->response, BValue("pong"));
  EXPECT_EQ(protocol.pending_requests(), 0u);
  EXPECT_TRUE(manager.get_last_replied("1.2.3.4", 4444));
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.4", 5555), id_of(1));
}

// A response from another address, or one carrying our own node id, fails the request. An error
// datagram fails it with the remote type and message. An error from the right address but the
// wrong port is reported as a mismatch, not as the remote error.
TEST_F(ProtocolTest, MismatchedAnswersFailTheRequest) {
  const auto peer = peer_of(id_of(1), 0x304);
  const struct {
    bool error;
    std::string address;
    std::uint16_t port;
    std::string node_id;
    std::string message;
  } cases[] = {
      {false, "1.2.3.5", 4444, id_of(1), "response from 1.2.3.5, expected 1.2.3.4"},
      {false, "1.2.3.4", 4444, kOwnId, "incoming message is from our node id"},
      {true, "1.2.3.4", 5555, id_of(1), "response from 1.2.3.4:5555, expected 1.2.3.4:4444"},
      {true, "1.2.3.4", 4444, id_of(1), "ValueError(Invalid token)"},
  };
  for (const auto& c : cases) {
    auto result = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
    const auto rpc_id = last_request().rpc_id;
    if (c.error)
      deliver(ErrorDatagram(serialization::ERROR_TYPE, rpc_id, c.node_id, "ValueError", "Invalid token").bencode(),
              c.address, c.port);
    else
      deliver(ResponseDatagram(serialization::RESPONSE_TYPE, rpc_id, c.node_id, BValue("pong")).bencode(), c.address,
              c.port);
    ASSERT_TRUE(result->done) << c.message;
    EXPECT_EQ(result->error_text(), c.message);
    // Every failure here, the mismatches included, surfaces as RemoteException.
    try {
      std::rethrow_exception(result->error);
    } catch (const RemoteException&) {
    } catch (...) {
      ADD_FAILURE() << "not a RemoteException: " << c.message;
    }
    EXPECT_EQ(protocol.pending_requests(), 0u);
  }
}

TEST_F(ProtocolTest, TimeoutsCountAsFailuresAndLateAnswersAreIgnored) {
  protocol.start();
  const auto peer = peer_of(id_of(1), 0x304);
  // The table has room, so the empty probe is never called.
  ASSERT_TRUE(test::run(context, protocol.routing_table().add_peer(peer, {})));

  auto first = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  const auto late = last_request();
  // Half a second short of RPC_TIMEOUT the request is still pending, and the remaining 0.5 s
  // expires it exactly at the timeout.
  advance(RPC_TIMEOUT - 0.5);
  EXPECT_FALSE(first->done);
  advance(0.5);
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->error_text(), "timeout waiting for DHT response");
  EXPECT_EQ(protocol.pending_requests(), 0u);
  EXPECT_EQ(manager.peer_is_good(peer), std::nullopt);  // one failure

  // The late response finds no pending request and is dropped without recording a reply.
  deliver(ResponseDatagram(serialization::RESPONSE_TYPE, late.rpc_id, id_of(1), BValue("pong")).bencode());
  EXPECT_FALSE(manager.get_last_replied("1.2.3.4", 4444));

  auto second = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  advance(RPC_TIMEOUT);
  ASSERT_TRUE(second->done);
  // A second timeout is the second failure within the window, so the peer is now bad.
  EXPECT_EQ(manager.peer_is_good(peer), false);
  // A bad peer leaves the routing table on the routing task's next round.
  advance(0.1);
  EXPECT_TRUE(protocol.routing_table().get_peers().empty());
}

TEST_F(ProtocolTest, CancelledCallerAbandonsTheRequest) {
  auto spawned = test::spawn(context, [](KademliaProtocol* p) -> utils::Awaitable<void> {
    // Cancelling the coroutine suspended here is what abandons the request.
    auto response = co_await p->send_request(peer_of(id_of(1), 0x304), RequestDatagram::make_ping(p->node_id()));
  }(&protocol));
  test::settle(context);
  EXPECT_EQ(protocol.pending_requests(), 1u);
  spawned->emit_cancel();
  test::settle(context);
  // Cancellation removes the pending entry and, unlike a timeout, records no failure.
  EXPECT_TRUE(spawned->cancelled());
  EXPECT_EQ(protocol.pending_requests(), 0u);
  EXPECT_EQ(manager.peer_is_good(peer_of(id_of(1), 0x304)), std::nullopt);  // not a failure of the peer
}

TEST_F(ProtocolTest, SendFailures) {
  const auto peer = peer_of(id_of(1), 0x304);
  // Too large: never sent.
  try {
    // The 1400-byte payload plus the datagram's other fields makes a 1496-byte packet. It is
    // refused over the 1400-byte limit before reaching the transport.
    protocol.send_response(peer, ResponseDatagram(serialization::RESPONSE_TYPE, std::string(20, 'r'), kOwnId,
                                                  BValue(std::string(1400, 'x'))));
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_EQ(e.message(), "cannot send datagram larger than 1400 bytes (packet is 1496 bytes)");
  }
  EXPECT_TRUE(transport->sent.empty());

  // Not our node id, or a request to our own id.
  EXPECT_THROW(protocol.send_response(peer, ResponseDatagram(serialization::RESPONSE_TYPE, std::string(20, 'r'),
                                                             id_of(2), BValue("x"))),
               error::ValueError);
  // A request to a peer with our own id fails without being sent.
  auto to_self = start(protocol.send_request(peer_of(kOwnId, 1), RequestDatagram::make_ping(kOwnId)));
  EXPECT_TRUE(to_self->done && to_self->error);

  // A socket error fails the request without counting against the peer.
  transport->fail_with = std::make_error_code(std::errc::resource_unavailable_try_again);
  auto refused = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  ASSERT_TRUE(refused->done);
  EXPECT_EQ(refused->error_text(), "refused");
  EXPECT_EQ(protocol.pending_requests(), 0u);
  EXPECT_EQ(manager.peer_is_good(peer), std::nullopt);
  // send_response lets the SendError reach its caller, whereas send_request turns it into a failed
  // request.
  EXPECT_THROW(protocol.send_response(peer, ResponseDatagram(serialization::RESPONSE_TYPE, std::string(20, 'r'),
                                                             kOwnId, BValue("x"))),
               SendError);

  // Stopped: nothing to send with.
  protocol.stop();
  EXPECT_TRUE(transport->closed);
  EXPECT_FALSE(protocol.listening());
  auto stopped = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  try {
    std::rethrow_exception(stopped->error);
  } catch (const TransportNotConnected&) {
  } catch (...) {
    ADD_FAILURE() << stopped->error_text();
  }
}

TEST_F(ProtocolTest, UndecodableDatagramsCountAgainstTheirSource) {
  manager.update_contact_triple(id_of(1), "1.2.3.4", 4444);
  deliver("garbage");
  // Valid bencoding that is not a datagram counts as a failure too; two failures make the endpoint
  // bad, and neither is answered.
  deliver(std::string("d1:0i7ee"));
  EXPECT_EQ(manager.contact_triple_is_good(id_of(1), "1.2.3.4", 4444), false);
  EXPECT_TRUE(transport->sent.empty());
}

TEST_F(ProtocolTest, RespondersJoinTheRoutingTable) {
  protocol.start();
  // The seed has no node id, so the responder joins under the id it replied with.
  const auto peer = make_kademlia_peer(std::nullopt, "1.2.3.4", 4444);  // a seed known by address only
  auto result = start(protocol.send_request(peer, RequestDatagram::make_ping(kOwnId)));
  deliver(ResponseDatagram(serialization::RESPONSE_TYPE, last_request().rpc_id, id_of(1), BValue("pong")).bencode());
  ASSERT_TRUE(result->value);
  EXPECT_TRUE(protocol.routing_table().get_peers().empty());  // the routing task runs at most every 0.1 s
  advance(0.1);
  EXPECT_EQ(protocol.routing_table().get_peers(), std::vector<KademliaPeer>{peer_of(id_of(1), 0x304)});
  // A good sender of a request is added too; one with our id never.
  manager.report_last_replied("1.2.3.5", 4444);
  ask(RequestDatagram::make_ping(id_of(2)), "1.2.3.5");
  protocol.add_peer(peer_of(kOwnId, 9));
  advance(0.1);
  EXPECT_EQ(protocol.routing_table().get_peers().size(), 2u);

  // Metrics are process-wide text, and each series only has to appear. The colliding series is
  // matched only up to its label name.
  const std::string metrics = utils::metrics_text();
  for (const char* series : {"dht_node_request_sent_total{method=\"ping\"}",
                             "dht_node_request_success_total{method=\"ping\"}",
                             "dht_node_received_request_total{method=\"ping\"}",
                             "dht_node_response_time_bucket{method=\"ping\",le=\"0.005\"}",
                             "dht_node_peers_in_routing_table{scope=\"global\"}",
                             "dht_node_buckets_in_routing_table{scope=\"global\"}", "dht_node_peer_x_bit_colliding{amount=",
                             "dht_node_peer_manager_keys{scope=\"global\"}"})
    EXPECT_NE(metrics.find(series), std::string::npos) << series;
}

TEST_F(ProtocolTest, PingQueueSendsAtMostOnePingASecond) {
  protocol.ping_queue().start();
  // Starting the queue twice throws RuntimeError.
  EXPECT_THROW(protocol.ping_queue().start(), error::RuntimeError);
  std::vector<KademliaPeer> peers;
  for (unsigned i = 1; i <= 5; ++i) peers.push_back(peer_of(id_of(i), i));
  protocol.ping_queue().enqueue_maybe_ping(peers, 0);
  // A later delay does not postpone an entry that is already due sooner, and it adds no duplicate.
  protocol.ping_queue().enqueue_maybe_ping({peers[0]}, 300);  // already due sooner
  EXPECT_EQ(protocol.ping_queue().size(), 5u);
  // At most one ping a second: after n seconds, min(n, 5) pings have gone out.
  for (std::size_t second = 1; second <= 6; ++second) {
    advance(1);
    EXPECT_EQ(transport->sent.size(), std::min<std::size_t>(second, 5)) << second;
  }
  std::set<std::string> pinged;
  for (const auto& sent : transport->sent) {
    EXPECT_EQ(std::get<RequestDatagram>(decode_datagram(sent.data)).method, "ping");
    pinged.insert(sent.address);
  }
  EXPECT_EQ(pinged.size(), 5u);

  // Not due yet: waits for its delay.
  protocol.ping_queue().enqueue_maybe_ping({peer_of(id_of(9), 9)}, 10);
  advance(5);
  EXPECT_EQ(transport->sent.size(), 5u);
  advance(6);
  EXPECT_EQ(transport->sent.size(), 6u);
  protocol.ping_queue().stop();
  EXPECT_THROW(protocol.ping_queue().stop(), error::RuntimeError);
}

TEST_F(ProtocolTest, GoodPeersAreNotPingedButAdded) {
  protocol.start();
  protocol.ping_queue().start();
  const auto peer = peer_of(id_of(1), 1);
  manager.report_last_replied(peer.address(), 4444);
  protocol.ping_queue().enqueue_maybe_ping({peer}, 0);
  // The first second lets the queue take the peer; the next 0.1 s lets the routing task add it.
  advance(1);
  advance(0.1);
  EXPECT_TRUE(transport->sent.empty());
  EXPECT_EQ(protocol.routing_table().get_peers(), std::vector<KademliaPeer>{peer});
}

TEST(ProtocolLifetime, DestroyedWhileRequestsAndAProbeWaitLeavesNothingBehind) {
  utils::ManualClock clock;
  asio::io_context context;
  PeerManager manager(clock);
  auto settings = settings_for(id_with(0));  // distances are the ids themselves
  // With split_buckets_under_index at 0 the table never splits, so the eight peers below fill one
  // bucket.
  settings.split_buckets_under_index = 0;
  auto protocol = std::make_unique<KademliaProtocol>(context.get_executor(), clock, manager, settings);
  auto transport = std::make_shared<RecordingTransport>();
  transport->protocol = protocol.get();
  protocol->connection_made(transport);
  protocol->start();
  protocol->ping_queue().start();
  for (unsigned i = 0; i < 8; ++i)
    ASSERT_TRUE(test::run(context, protocol->routing_table().add_peer(peer_of(id_with(0x10 + i), i), {})));
  // The bucket is full of peers never heard from: adding a far one probes the least recent.
  protocol->add_peer(peer_of(id_with(0xf0), 100));
  // After 0.1 s the routing task tries the far peer and probes the least recent one, which is the
  // one datagram sent.
  clock.advance(0.1);
  test::settle(context);
  ASSERT_EQ(transport->sent.size(), 1u);
  auto waiting = std::make_shared<Captured<ResponseDatagram>>();
  test::spawn(context, testing::capture(protocol->send_request(peer_of(id_of(1), 1), RequestDatagram::make_ping(id_with(0))),
                                    waiting));
  protocol->ping_queue().enqueue_maybe_ping({peer_of(id_of(2), 2)}, 0);
  clock.advance(1);
  test::settle(context);
  // Three are pending: the probe, the spawned ping and the ping queue's ping.
  EXPECT_EQ(protocol->pending_requests(), 3u);

  // The back-pointer is cleared first, so the transport cannot call connection_lost on the
  // destroyed protocol.
  transport->protocol = nullptr;
  protocol.reset();
  test::settle(context);
  // Destroying the protocol completes the waiting request.
  EXPECT_TRUE(waiting->done);
  // Advancing past every timeout afterwards must fire nothing that reaches freed state.
  clock.advance(10);
  test::settle(context);
}

// Two nodes on an in-memory network.
class TwoNodes : public ::testing::Test {
 protected:
  TwoNodes() {
    ta = network.bind("1.1.1.1", 4444, a);
    tb = network.bind("2.2.2.2", 4444, b);
    a.start();
    b.start();
  }
  ~TwoNodes() override {
    a.stop();
    b.stop();
    test::settle(context);
  }

  // Alternates settling with 0.5 s clock steps for up to 200 rounds (100 s), so timeouts and
  // retries can fire. Rethrows the operation's exception, or returns its value.
  template <typename T>
  T run(utils::Awaitable<T> operation) {
    auto out = std::make_shared<Captured<T>>();
    test::spawn(context, testing::capture(std::move(operation), out));
    for (int step = 0; step < 200 && !out->done; ++step) {
      test::settle(context);
      if (!out->done) clock.advance(0.5);
    }
    EXPECT_TRUE(out->done);
    if (out->error) std::rethrow_exception(out->error);
    return std::move(*out->value);
  }

  utils::ManualClock clock{100.0};
  asio::io_context context;
  PeerManager manager_a{clock};
  PeerManager manager_b{clock};
  KademliaProtocol a{context.get_executor(), clock, manager_a, settings_for(id_of(1), "1.1.1.1", 3333)};
  KademliaProtocol b{context.get_executor(), clock, manager_b, settings_for(id_of(2), "2.2.2.2", 3334)};
  MemoryNetwork network{context.get_executor()};
  std::shared_ptr<DatagramTransport> ta, tb;
  std::vector<std::string> methods_to_b;
  KademliaPeer peer_b = make_kademlia_peer(id_of(2), "2.2.2.2", 4444);
};

TEST_F(TwoNodes, StoreFetchesATokenAndRetriesOnceWhenItIsRefused) {
  // Records the method of every datagram sent to B and lets all traffic through. Only A's requests
  // go to B here.
  network.set_filter([this](const MemoryNetwork::Endpoint&, const MemoryNetwork::Endpoint& to, std::string_view data) {
    if (to.first == "2.2.2.2") methods_to_b.push_back(std::get<RequestDatagram>(decode_datagram(data)).method);
    return true;
  });
  const std::string blob = id_of(77);
  auto stored = run(a.store_to_peer(blob, peer_b));
  // store_to_peer returns the responder's node id and whether the store succeeded.
  EXPECT_EQ(stored, std::make_pair(std::optional<std::string>(id_of(2)), true));
  EXPECT_EQ(methods_to_b, (std::vector<std::string>{"findValue", "store"}));
  const auto holders = b.data_store().get_peers_for_blob(blob);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].address(), "1.1.1.1");
  EXPECT_EQ(holders[0].tcp_port(), 3333);

  // The cached token is reused while fresh.
  methods_to_b.clear();
  // The token cached from the first findValue is reused, so no findValue goes out.
  EXPECT_TRUE(run(a.store_to_peer(blob, peer_b)).second);
  EXPECT_EQ(methods_to_b, (std::vector<std::string>{"store"}));

  // B forgets both secrets: the cached token is refused, A fetches a fresh one and stores.
  b.node_rpc().refresh_token();
  b.node_rpc().refresh_token();
  methods_to_b.clear();
  EXPECT_TRUE(run(a.store_to_peer(blob, peer_b)).second);
  EXPECT_EQ(methods_to_b, (std::vector<std::string>{"store", "findValue", "store"}));

  // B answers through the routing table from now on: both learnt of each other.
  clock.advance(0.1);
  test::settle(context);
  EXPECT_EQ(a.routing_table().get_peers(), std::vector<KademliaPeer>{peer_b});
}

TEST_F(TwoNodes, RpcsOfTheClientHandle) {
  auto rpc = a.get_rpc_peer(peer_b);
  EXPECT_EQ(run(rpc.ping()), "pong");
  const std::string blob = id_of(77);
  const BDict value = run(rpc.find_value(blob));
  // find_value stores the returned token in A's manager under B's id.
  EXPECT_EQ(manager_a.get_node_token(id_of(2)), value.at(BKey(std::string("token"))).as_bytes());
  EXPECT_EQ(value.at(BKey(std::string("p"))), BValue(0));
  // B knows A now (A answered nothing yet, so it is not in B's table): no contacts to give.
  EXPECT_TRUE(run(rpc.find_node(blob)).empty());
  // A short key raises ValueError to the caller for each RPC.
  EXPECT_THROW(run(rpc.find_node("short")), error::ValueError);
  EXPECT_THROW(run(rpc.find_value("short")), error::ValueError);
  EXPECT_THROW(run(rpc.store("short")), error::ValueError);
}

// With B's transport closed, store_to_peer reports failure instead of throwing, and it still names
// B's id.
TEST_F(TwoNodes, StoreToAPeerThatIsGoneFailsQuietly) {
  tb->close();
  const auto result = run(a.store_to_peer(id_of(77), peer_b));
  EXPECT_EQ(result, std::make_pair(std::optional<std::string>(id_of(2)), false));
  EXPECT_FALSE(b.listening());
}

TEST(UdpTransport, PingOverLoopback) {
  // Loopback peers are refused unless this global is set; it is reset at the end.
  ALLOW_LOCALHOST = true;
  asio::io_context context;
  PeerManager manager(utils::system_clock());
  KademliaProtocol a(context.get_executor(), utils::system_clock(), manager, settings_for(id_of(1)));
  KademliaProtocol b(context.get_executor(), utils::system_clock(), manager, settings_for(id_of(2)));
  // Port 0 takes a free port, which local_port reports.
  const auto ta = UdpTransport::bind(context.get_executor(), "127.0.0.1", 0, a);
  const auto tb = UdpTransport::bind(context.get_executor(), "127.0.0.1", 0, b);
  ASSERT_TRUE(a.listening());
  const auto peer = make_kademlia_peer(id_of(2), "127.0.0.1", tb->local_port());
  EXPECT_EQ(test::run(context, a.get_rpc_peer(peer).ping()), "pong");
  // A stranger's garbage on the socket changes nothing.
  tb->send_to("not bencoding", "127.0.0.1", ta->local_port());
  EXPECT_EQ(test::run(context, a.get_rpc_peer(peer).ping()), "pong");
  // Binding a port already in use throws IOError.
  EXPECT_THROW(UdpTransport::bind(context.get_executor(), "127.0.0.1", tb->local_port(), a), error::IOError);
  a.stop();
  b.stop();
  EXPECT_TRUE(ta->is_closing());
  test::settle(context);
  ALLOW_LOCALHOST = false;
}

}  // namespace
}  // namespace vorn::dht::protocol

namespace vorn::dht::protocol {
namespace {

// A request is answered at the address it came from, even when it claims the id of a node known
// elsewhere, and the known record keeps its address and port.
TEST_F(ProtocolTest, ARequestSpeaksForItsSourceNotForTheNodeIdItClaims) {
  // A node we know at 1.2.3.4:4444.
  const auto known = make_kademlia_peer(id_of(7), "1.2.3.4", 4444);
  auto added = start(protocol.routing_table().add_peer(known, {}));
  ASSERT_TRUE(protocol.routing_table().get_peer(id_of(7)));
  // A stranger elsewhere claiming that node id is answered at its own address...
  const auto answer = ask(RequestDatagram::make_ping(id_of(7)), "9.9.9.9", 5555);
  ASSERT_TRUE(answer);
  EXPECT_EQ(transport->sent.back().address, "9.9.9.9");
  // ...and the known record stays where it was.
  const auto record = protocol.routing_table().get_peer(id_of(7));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->address(), "1.2.3.4");
  EXPECT_EQ(record->udp_port(), 4444);
}

}  // namespace
}  // namespace vorn::dht::protocol
