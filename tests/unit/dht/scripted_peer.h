#pragma once
// A remote DHT node whose answers a test writes, on the in-memory network, and the answers it
// is usually given: contact triples, findValue maps and compact holder addresses.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dht/constants.h"
#include "dht/peer.h"
#include "dht/protocol/transport.h"
#include "dht/serialization/bencoding.h"
#include "dht/serialization/datagram.h"
#include "dht_test_support.h"

namespace vorn::dht::testing {

using serialization::BDict;
using serialization::BKey;
using serialization::BList;
using serialization::BValue;
using serialization::RequestDatagram;
using serialization::ResponseDatagram;

// Answers each request with what `answer` returns; nullopt leaves it unanswered.
class ScriptedPeer final : public protocol::DatagramProtocol {
 public:
  using Answer = std::function<std::optional<BValue>(const RequestDatagram&)>;
  ScriptedPeer(std::string id, std::string address, Answer answer)
      : id(std::move(id)), address(std::move(address)), answer(std::move(answer)) {}

  void connection_made(std::shared_ptr<protocol::DatagramTransport> t) override { transport = std::move(t); }
  void connection_lost() override {}
  void datagram_received(std::string data, std::string from, std::uint16_t port) override {
    auto datagram = serialization::decode_datagram(data);
    const auto* request = std::get_if<RequestDatagram>(&datagram);
    if (!request) return;
    std::int64_t page = 0;
    if (request->method == "findValue") {
      const auto& options = request->options();
      if (const auto p = options.find(BKey(std::string("p"))); p != options.end()) page = p->second.as_int();
    }
    asked.emplace_back(request->method, page);
    if (auto response = answer(*request))
      transport->send_to(ResponseDatagram(serialization::RESPONSE_TYPE, request->rpc_id, id, *response).bencode(), from,
                         port);
  }

  KademliaPeer peer() const { return make_kademlia_peer(id, address, 4444); }
  std::vector<std::int64_t> pages_asked() const {
    std::vector<std::int64_t> pages;
    for (const auto& [method, page] : asked)
      if (method == "findValue") pages.push_back(page);
    return pages;
  }

  std::string id;
  std::string address;
  Answer answer;
  std::vector<std::pair<std::string, std::int64_t>> asked;
  std::shared_ptr<protocol::DatagramTransport> transport;
};

inline BValue triple(const std::string& id, const std::string& address) {
  return serialization::encode_contact_triple({id, address, 4444});
}

// A findValue answer: token, contacts, page count and the holders under the key.
inline BValue value_answer(const std::string& key, std::vector<std::string> holders, std::int64_t pages,
                           BList contacts = {}) {
  BDict answer;
  answer[BKey(std::string("token"))] = BValue(std::string(HASH_LENGTH, 't'));
  answer[BKey(std::string("contacts"))] = BValue(std::move(contacts));
  answer[BKey(std::string("p"))] = BValue(pages);
  if (!holders.empty()) {
    BList list;
    for (auto& holder : holders) list.push_back(BValue(std::move(holder)));
    answer[BKey(key)] = BValue(std::move(list));
  }
  return BValue(std::move(answer));
}

// A compact holder address, distinct for each n below 256.
inline std::string holder(unsigned n, const std::string& address = {}) {
  return serialization::make_compact_address(id_with(0xA0, static_cast<std::uint8_t>(n)),
                                             address.empty() ? address_of(500 + n) : address, 3333);
}

// `count` compact holder addresses from `first` on, distinct for numbers below 65000, on public
// addresses nobody listens on.
inline std::vector<std::string> holders(unsigned first, unsigned count) {
  std::vector<std::string> out;
  for (unsigned n = first; n < first + count; ++n)
    out.push_back(serialization::make_compact_address(id_of(100000 + n), address_of(500 + n), 3333));
  return out;
}

inline std::optional<BValue> silent(const RequestDatagram&) { return std::nullopt; }

}  // namespace vorn::dht::testing
