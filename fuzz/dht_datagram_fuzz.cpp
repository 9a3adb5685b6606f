// DHT datagrams as strangers send them: the bencode decoder, the datagram decoder, and a whole
// protocol receiving them. Decoding may fail only with the decoder's own errors; whatever decodes
// must encode back to bytes that decode to the same thing; and the protocol must neither throw
// nor send anything over the size limit, whatever arrives.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "dht/error.h"
#include "dht/peer.h"
#include "dht/protocol/protocol.h"
#include "dht/serialization/bencoding.h"
#include "dht/serialization/datagram.h"
#include "error/errors.h"
#include "utils/clock.h"

namespace {

using namespace vorn::dht;
using namespace vorn::dht::serialization;

class Recorder final : public protocol::DatagramTransport {
 public:
  void send_to(std::string_view data, const std::string&, std::uint16_t) override { sent.emplace_back(data); }
  void close() override {}
  bool is_closing() const override { return false; }
  std::vector<std::string> sent;
};

struct Receiver {
  vorn::utils::ManualClock clock;
  boost::asio::io_context context;
  PeerManager manager{clock};
  protocol::KademliaProtocol node{context.get_executor(), clock, manager, settings()};
  std::shared_ptr<Recorder> transport = std::make_shared<Recorder>();

  Receiver() { node.connection_made(transport); }

  static protocol::ProtocolSettings settings() {
    protocol::ProtocolSettings s;
    s.node_id = generate_id(1);
    s.external_ip = "5.6.7.8";
    s.udp_port = 4444;
    s.peer_port = 3333;
    return s;
  }
};

void check_bencode(std::string_view bytes) {
  BValue value;
  try {
    value = bdecode(bytes, true);
  } catch (const DecodeError&) {
    return;
  }
  std::string encoded;
  try {
    bencode_value(value, encoded);
  } catch (const TypeError&) {
    return;  // a map that mixes integer and byte-string keys decodes but has no encoding
  }
  if (bdecode(encoded, true) != value) throw std::logic_error("bencoded value does not round-trip");
}

void check_datagram(std::string_view bytes) {
  std::string encoded;
  try {
    const Datagram datagram = decode_datagram(bytes);
    std::visit([&](const auto& d) { encoded = d.bencode(); }, datagram);
  } catch (const vorn::error::Error&) {
    return;  // DecodeError, ValueError and TypeError alike
  }
  std::string again;
  std::visit([&](const auto& d) { again = d.bencode(); }, decode_datagram(encoded));
  if (again != encoded) throw std::logic_error("datagram does not round-trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_bencode(bytes);
  check_datagram(bytes);

  static Receiver receiver;
  receiver.node.datagram_received(std::string(bytes), "1.2.3.4", 4444);
  receiver.context.restart();
  receiver.context.poll();
  for (const auto& sent : receiver.transport->sent) {
    if (sent.size() > MSG_SIZE_LIMIT) throw std::logic_error("sent a datagram over the size limit");
    decode_datagram(sent);  // what we send must decode
  }
  receiver.transport->sent.clear();
  return 0;
}
