/*
 * Unit tests for the DHT peer layer: KademliaPeer records built by make_kademlia_peer, the
 * PeerManager that tracks how each endpoint behaves and keeps tokens and node-id pairings, and the
 * XOR Distance with its Uint512 arithmetic. Peers are interned process-wide, so a handle built
 * with the same id, address and ports shares one record with every earlier handle. Tests therefore
 * pick ids no other test uses wherever a record is changed. The PeerManager tests move time with
 * the fixture's ManualClock, so freshness windows and token expiry are checked by advancing it
 * rather than by sleeping.
 */
#include "dht/peer.h"

#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "dht/distance.h"
#include "dht/serialization/datagram.h"
#include "dht_test_support.h"
#include "utils/clock.h"

namespace vorn::dht {
namespace {

using testing::id_of;
using testing::id_with;

// Equality and hash use only node id, address and UDP port. same_record instead compares the
// interned record: a and b differ there because their TCP ports, 3333 and 4000, differ, while a
// fresh handle built with a's exact arguments lands on a's record.
TEST(KademliaPeer, EqualityIgnoresTcpPortAndInterningSharesRecords) {
  const auto a = make_kademlia_peer(id_of(1), "1.2.3.4", 4444, 3333);
  const auto b = make_kademlia_peer(id_of(1), "1.2.3.4", 4444, 4000);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_FALSE(a.same_record(b));
  EXPECT_TRUE(a.same_record(make_kademlia_peer(id_of(1), "1.2.3.4", 4444, 3333)));

  EXPECT_NE(a, make_kademlia_peer(id_of(2), "1.2.3.4", 4444));
  EXPECT_NE(a, make_kademlia_peer(id_of(1), "1.2.3.5", 4444));
  EXPECT_NE(a, make_kademlia_peer(id_of(1), "1.2.3.4", 4445));
  // A peer with no node id is a different peer from one with an id, even at the same endpoint.
  EXPECT_NE(a, make_kademlia_peer(std::nullopt, "1.2.3.4", 4444));

  // A TCP port learnt later is seen through every handle of the record.
  const auto again = make_kademlia_peer(id_of(1), "1.2.3.4", 4444, 3333);
  // update_tcp_port is callable on a const handle because it changes the shared record, not the
  // handle.
  a.update_tcp_port(5555);
  EXPECT_EQ(again.tcp_port(), 5555);

  // The set holds one element because KademliaPeerHash and operator== both ignore the TCP port.
  std::unordered_set<KademliaPeer, KademliaPeerHash> set{a, b};
  EXPECT_EQ(set.size(), 1u);
}

TEST(KademliaPeer, ConstructionChecksInOrder) {
  const struct {
    std::optional<std::string> node_id;
    std::string address;
    std::optional<std::int64_t> udp, tcp;
    std::string message;
  } cases[] = {
      {std::string("ab"), "10.0.0.1", 1, 1, "invalid node_id: 6162"},
      {id_of(1), "10.0.0.1", 1023, 1, "invalid udp port: 10.0.0.1:1023"},
      {id_of(1), "10.0.0.1", 65536, 1, "invalid udp port: 10.0.0.1:65536"},
      {id_of(1), "10.0.0.1", 4444, 80, "invalid tcp port: 10.0.0.1:80"},
      {id_of(1), "10.0.0.1", 4444, 4444, "invalid ip address: '10.0.0.1'"},
      {id_of(1), "100.64.0.1", 4444, {}, "invalid ip address: '100.64.0.1'"},
      {id_of(1), "192.88.99.1", 4444, {}, "invalid ip address: '192.88.99.1'"},
      {id_of(1), "224.0.0.1", 4444, {}, "invalid ip address: '224.0.0.1'"},
      {id_of(1), "127.0.0.1", 4444, {}, "invalid ip address: '127.0.0.1'"},
      {id_of(1), "0.0.0.0", 4444, {}, "invalid ip address: '0.0.0.0'"},
      {id_of(1), "1.2.3", 4444, {}, "invalid ip address: '1.2.3'"},
      {id_of(1), "example.com", 4444, {}, "invalid ip address: 'example.com'"},
  };
  // ADD_FAILURE is reached only if construction did not throw; otherwise the exact message is
  // compared.
  for (const auto& c : cases) {
    try {
      make_kademlia_peer(c.node_id, c.address, c.udp, c.tcp);
      ADD_FAILURE() << c.message;
    } catch (const error::ValueError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Loopback is accepted through either the per-call flag or the global ALLOW_LOCALHOST. The global
// is set back to false so later tests see the default again. Each call uses its own id and
// address, so each gets a fresh record.
TEST(KademliaPeer, LoopbackOnlyWhenAllowed) {
  EXPECT_THROW(make_kademlia_peer(id_of(1), "127.0.0.1", 4444), error::ValueError);
  EXPECT_NO_THROW(make_kademlia_peer(id_of(1), "127.0.0.1", 4444, std::nullopt, true));
  ALLOW_LOCALHOST = true;
  EXPECT_NO_THROW(make_kademlia_peer(id_of(2), "127.0.0.2", 4444));
  ALLOW_LOCALHOST = false;
  EXPECT_THROW(make_kademlia_peer(id_of(3), "127.0.0.3", 4444), error::ValueError);
  // Private addresses stay refused either way.
  EXPECT_THROW(make_kademlia_peer(id_of(1), "192.168.1.1", 4444, std::nullopt, true), error::ValueError);
}

// Bytes 0 to 3 of a compact form are the IPv4 address and bytes 4 and 5 the port in big-endian
// order: 4444 = 0x115c for UDP and 3333 = 0x0d05 for TCP. to_string shows the hex id, then
// address:udp-tcp.
TEST(KademliaPeer, CompactFormsAndDisplay) {
  const auto peer = make_kademlia_peer(id_with(0xab, 0xcd), "1.2.3.4", 4444, 3333);
  EXPECT_EQ(peer.compact_ip(), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(peer.compact_address_udp().substr(4, 2), "\x11\x5c");
  EXPECT_EQ(peer.compact_address_tcp().substr(4, 2), "\x0d\x05");
  EXPECT_EQ(peer.to_string(), "KademliaPeer(abcdcdcd@1.2.3.4:4444-3333)");
  // Records are shared process-wide, so this one is used by no other test.
  EXPECT_THROW(make_kademlia_peer(id_of(991), "1.2.3.4", 4444).compact_address_tcp(), error::ValueError);

  // Decoding a compact TCP address gives a peer with id, address and TCP port but no UDP port,
  // which to_string prints as None.
  const auto holder = decode_tcp_peer_from_compact_address(peer.compact_address_tcp());
  EXPECT_EQ(holder.node_id(), peer.node_id());
  EXPECT_EQ(holder.address(), "1.2.3.4");
  EXPECT_EQ(holder.tcp_port(), 3333);
  EXPECT_FALSE(holder.udp_port());
  EXPECT_EQ(holder.to_string(), "KademliaPeer(abcdcdcd@1.2.3.4:None-3333)");
  // A holder on a private address or a low port is not a peer.
  EXPECT_THROW(decode_tcp_peer_from_compact_address(serialization::make_compact_address(id_of(1), "10.1.1.1", 3333)),
               error::ValueError);
  // A privileged TCP port is refused on decode too, just as a private address is.
  EXPECT_THROW(decode_tcp_peer_from_compact_address(serialization::make_compact_address(id_of(1), "1.1.1.1", 80)),
               error::ValueError);
}

class PeerManagerTest : public ::testing::Test {
 protected:
  std::optional<bool> status() { return manager.contact_triple_is_good(id_of(1), "1.2.3.4", 4444); }
  void fail() { manager.report_failure("1.2.3.4", 4444); }
  void reply() { manager.report_last_replied("1.2.3.4", 4444); }

  // clock must stay declared before manager because manager is built from it; it starts at 1000 s.
  utils::ManualClock clock{1000.0};
  PeerManager manager{clock};
};

// Status has three values: nullopt for unknown, false for bad, true for good. From t=1000,
// failures at 1000 and 1010 make the endpoint bad. After CHECK_REFRESH_INTERVAL more seconds the
// latest failure has left the window, so the endpoint is unknown again. A reply then keeps it good
// for less than CHECK_REFRESH_INTERVAL, and a later failure makes it bad for good.
TEST_F(PeerManagerTest, StatusFollowsFailuresAndReplies) {
  EXPECT_EQ(status(), std::nullopt);
  // Without a node id the triple has no status at all.
  EXPECT_EQ(manager.contact_triple_is_good(std::nullopt, "1.2.3.4", 4444), std::nullopt);
  manager.report_last_requested("1.2.3.4", 4444);
  manager.report_last_sent("1.2.3.4", 4444);
  EXPECT_EQ(status(), std::nullopt);  // being asked by it, or asking it, proves nothing

  fail();
  EXPECT_EQ(status(), std::nullopt);  // one failure
  clock.advance(10);
  fail();
  EXPECT_EQ(status(), false);  // two failures within the window
  clock.advance(CHECK_REFRESH_INTERVAL);
  EXPECT_EQ(status(), std::nullopt);  // the latest failure left the window

  reply();
  EXPECT_EQ(status(), true);  // a reply after the failures
  clock.advance(CHECK_REFRESH_INTERVAL - 1);
  EXPECT_EQ(status(), true);
  // The reply is now CHECK_REFRESH_INTERVAL + 1 seconds old, just past the edge that the previous
  // check stayed inside.
  clock.advance(2);
  EXPECT_EQ(status(), std::nullopt);  // the reply is too old

  fail();
  EXPECT_EQ(status(), false);  // a failure after the latest reply, however old
  clock.advance(100000);
  EXPECT_EQ(status(), false);

  // Status belongs to the endpoint; another port is a stranger.
  EXPECT_EQ(manager.contact_triple_is_good(id_of(1), "1.2.3.4", 4445), std::nullopt);
  // A blob peer without UDP port has no records.
  EXPECT_EQ(manager.peer_is_good(make_kademlia_peer(id_of(1), "1.2.3.4", std::nullopt, 4444)), std::nullopt);
  // The same endpoint, given as a peer with a UDP port, reports the bad status recorded above.
  EXPECT_EQ(manager.peer_is_good(make_kademlia_peer(id_of(1), "1.2.3.4", 4444)), false);

  // reset drops the failure and reply records.
  manager.reset();
  EXPECT_EQ(status(), std::nullopt);
}

// A token lasts TOKEN_SECRET_REFRESH_INTERVAL seconds from update_token: one second short it is
// still returned, and at the full interval it is gone. clear_token removes a token at once, while
// reset leaves tokens in place.
TEST_F(PeerManagerTest, TokensExpire) {
  manager.update_token(id_of(1), "token");
  EXPECT_EQ(manager.get_node_token(id_of(1)), "token");
  clock.advance(TOKEN_SECRET_REFRESH_INTERVAL - 1);
  EXPECT_EQ(manager.get_node_token(id_of(1)), "token");
  clock.advance(1);
  EXPECT_EQ(manager.get_node_token(id_of(1)), std::nullopt);
  manager.update_token(id_of(1), "again");
  manager.clear_token(id_of(1));
  EXPECT_EQ(manager.get_node_token(id_of(1)), std::nullopt);
  manager.update_token(id_of(2), "kept");
  manager.reset();
  EXPECT_EQ(manager.get_node_token(id_of(2)), "kept");
}

// Node ids and endpoints pair one-to-one both ways, so when a node moves, or another node takes
// its endpoint, the stale entry on the other side is dropped.
TEST_F(PeerManagerTest, ContactTriplesPairOneToOne) {
  manager.update_contact_triple(id_of(1), "1.2.3.4", 4444);
  manager.update_contact_triple(id_of(2), "1.2.3.5", 4444);
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.4", 4444), id_of(1));
  // The node moved: its old endpoint is forgotten.
  manager.update_contact_triple(id_of(1), "1.2.3.6", 4444);
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.4", 4444), std::nullopt);
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.6", 4444), id_of(1));
  // Another node took an endpoint: the previous owner's pairing goes.
  manager.update_contact_triple(id_of(3), "1.2.3.5", 4444);
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.5", 4444), id_of(3));
  EXPECT_EQ(manager.size(), 4u);  // two pairings, both directions
  manager.reset();
  // reset leaves contact pairings in place, as it does tokens.
  EXPECT_EQ(manager.get_node_id_for_endpoint("1.2.3.5", 4444), id_of(3));
}

// size() counts entries across the manager's records. After a failure and a reply for each of
// CACHE_SIZE + 100 endpoints it stops at 2 * CACHE_SIZE, and the earliest endpoint written is the
// one evicted.
TEST_F(PeerManagerTest, MapsStayBounded) {
  for (unsigned i = 0; i < CACHE_SIZE + 100; ++i) {
    const std::string address = testing::address_of(i);
    manager.report_failure(address, 4444);
    manager.report_last_replied(address, 4444);
  }
  EXPECT_EQ(manager.size(), 2 * CACHE_SIZE);
  // The oldest endpoints were forgotten, so they are unknown again.
  EXPECT_EQ(manager.get_last_replied(testing::address_of(0), 4444), std::nullopt);
  EXPECT_TRUE(manager.get_last_replied(testing::address_of(CACHE_SIZE + 99), 4444));
}

// Distance XORs a key with its fixed base key and reads the result as a big-endian number. A
// difference of 0x80 in the top byte gives 2^(HASH_BITS-1), and a key differing from the base only
// by 1 in its last byte gives 1. is_closer is strict, so a key is not closer than itself.
TEST(Distance, XorOfKeysAsBigEndianNumbers) {
  const Distance distance(id_with(0x80));
  EXPECT_EQ(distance(id_with(0x80)), Uint512(0));
  EXPECT_EQ(distance(id_with(0x00)), Uint512::pow2(HASH_BITS - 1));
  std::string last_bit = id_with(0x80);
  last_bit.back() = '\x01';
  EXPECT_EQ(distance(last_bit), Uint512(1));
  // last_bit is at distance 1, while id_with(0x81) differs in the top byte and lies far further
  // away.
  EXPECT_TRUE(distance.is_closer(last_bit, id_with(0x81)));
  EXPECT_FALSE(distance.is_closer(id_with(0x81), id_with(0x81)));
  // The top byte outweighs all the rest.
  EXPECT_TRUE(distance.is_closer(id_with(0x81, 0xff), id_with(0x82)));

  // Both the base key and every compared key must be exactly HASH_LENGTH bytes. The 49 in the
  // message is a full-length id plus one extra byte.
  try {
    Distance bad("short");
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid key length: 5");
  }
  try {
    distance(id_with(0) + "x");
    FAIL();
  } catch (const error::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid length of key to compare: 49");
  }
}

// These checks cross the 64-bit boundary. 2^64 >> 1 equals the uint64 value 2^63, and the 9-byte
// big-endian 01 00…00 reads as 2^64. 2^HASH_BITS - 1 serialises to HASH_LENGTH bytes of 0xff, and
// pow2(200) prints as a 1 followed by 50 hex zeros.
TEST(Uint512, ArithmeticAcrossLimbs) {
  const Uint512 top = Uint512::pow2(HASH_BITS);
  EXPECT_EQ(top.bit_length(), HASH_BITS + 1);
  EXPECT_EQ((top - Uint512(1)).bit_length(), HASH_BITS);
  EXPECT_EQ((top - Uint512(1)).to_bytes(HASH_LENGTH), std::string(HASH_LENGTH, '\xff'));
  EXPECT_EQ((top - Uint512(1)) + Uint512(1), top);
  EXPECT_EQ(top >> 1, Uint512::pow2(HASH_BITS - 1));
  EXPECT_EQ(Uint512::pow2(64) >> 1, Uint512(std::uint64_t{1} << 63));
  EXPECT_EQ(Uint512::from_bytes(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9)), Uint512::pow2(64));
  EXPECT_EQ(Uint512::pow2(200).to_hex(), "1" + std::string(50, '0'));
  EXPECT_LT(Uint512::pow2(100), Uint512::pow2(100) + Uint512(1));
  // 2^299 + 2^298 = 3·2^298, which is less than 2^300 = 4·2^298.
  EXPECT_GT(Uint512::pow2(300), Uint512::pow2(299) + Uint512::pow2(298));
}

}  // namespace
}  // namespace vorn::dht
