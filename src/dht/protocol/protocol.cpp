/*
 * Runs the Kademlia DHT node over a datagram transport. Incoming datagrams are decoded and split
 * three ways. Requests go to KademliaRPC, which answers ping, store, findNode and findValue
 * locally. Responses and errors are matched by rpc id against sent_messages_, settling the shared
 * future that each sender waits on; a timer fails that future after rpc_timeout. RemoteKademliaRPC
 * issues outgoing calls through send_request, which records metrics and reports each outcome to
 * the peer manager. Routing-table changes are queued and applied only by routing_table_task, while
 * PingQueue pings unverified senders later; a transport must be connected before anything is sent.
 */
#include "dht/protocol/protocol.h"

#include <algorithm>
#include <random>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include "dht/error.h"
#include "dht/metrics.h"
#include "error/errors.h"
#include "utils/clock.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace vorn::dht::protocol {

using serialization::BKey;

namespace {

const auto& logger() {
  // A function-local static, so the logger is looked up once, on first use.
  static const auto instance = log::get("vorn.dht.protocol");
  return instance;
}

// The answer to an unknown method.
class InvalidMethodError : public BaseKademliaException {
 public:
  explicit InvalidMethodError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "InvalidMethodError"; }
};

// Methods become metric labels; anything a stranger invents is one label.
std::string_view method_label(std::string_view method) {
  // Only these four names pass through; every other method shares one label, so a sender cannot
  // grow the number of metric series.
  if (method == "ping" || method == "store" || method == "findNode" || method == "findValue") return method;
  return "unknown";
}

// Error datagrams carry UTF-8 text; replace what is not (it may echo a stranger's bytes).
std::string to_utf8(std::string_view text) {
  if (serialization::is_valid_utf8(text)) return std::string(text);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t length = 0;
    // Looks for the shortest run of 1 to 4 bytes starting at i that is valid UTF-8. For "a\xffb":
    // 'a' is kept, \xff has no valid run and becomes U+FFFD, and then 'b' is kept.
    for (std::size_t n = 1; n <= 4 && i + n <= text.size(); ++n)
      if (serialization::is_valid_utf8(text.substr(i, n))) {
        length = n;
        break;
      }
    if (length == 0) {
      out += "\xef\xbf\xbd";
    } else {
      out += text.substr(i, length);
      // Skips the rest of the accepted run; the loop's ++i consumes its last byte.
      i += length - 1;
    }
  }
  return out;
}

// Strangers choose these texts and their sizes; log lines keep a bounded part.
std::string clip(std::string_view text, std::size_t limit = 200) {
  if (text.size() <= limit) return to_utf8(text);
  // The cut may split a multi-byte character; to_utf8 turns the broken tail into U+FFFD before
  // "..." is appended.
  return to_utf8(text.substr(0, limit)) + "...";
}

std::string describe_kind(const std::exception& e) {
  // This name travels to the peer as the exception type of an error datagram. Anything outside
  // error::Error is reported as plain "Exception".
  if (const auto* known = dynamic_cast<const error::Error*>(&e)) return std::string(known->name());
  return "Exception";
}

BKey key(std::string_view text) { return BKey(std::string(text)); }

std::string endpoint_text(const std::string& address, std::optional<std::uint16_t> port) {
  // A missing port is printed as "None".
  return address + ":" + (port ? std::to_string(*port) : "None");
}

utils::Awaitable<void> expire_request(utils::Clock* clock, double seconds,
                                      utils::SharedFuture<ResponseDatagram> future) {
  // send cancels this timer once the future settles, so the timeout exception is meant for a
  // request that is still waiting.
  co_await clock->sleep(seconds);
  future.set_exception(std::make_exception_ptr(TimeoutError("timeout waiting for DHT response")));
}

// Unlike ping_peer, errors escape to the caller, which is the routing table's probe in
// routing_table_task.
utils::Awaitable<void> probe_peer(KademliaProtocol* protocol, KademliaPeer peer) {
  auto rpc = protocol->get_rpc_peer(peer);
  const std::string pong = co_await rpc.ping();
}

utils::Awaitable<void> ping_peer(KademliaProtocol* protocol, KademliaPeer peer) {
  // Timeouts and remote errors are swallowed because send_request has already reported them. Any
  // other exception reaches the pings_ group.
  try {
    auto rpc = protocol->get_rpc_peer(peer);
    const std::string pong = co_await rpc.ping();
  } catch (const TimeoutError&) {
  } catch (const RemoteException&) {
  }
}

// Takes as long whatever the first differing byte: tokens guard stores.
bool same_bytes(std::string_view a, std::string_view b) {
  // Only the length can end the check early. The XOR accumulation visits every byte, so timing
  // does not reveal how much of a token matched.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// The compact address under which a stored holder is handed out; nullopt for one that cannot
// serve blobs. The TCP port sits in the shared record, where a later store may have changed it,
// so it is checked here rather than trusted from the time of the store.
std::optional<std::string> holder_address(const KademliaPeer& peer) {
  const auto port = peer.tcp_port();
  // A holder needs a node id and a TCP port of at least 1024. The address may still be rejected by
  // compact_address_tcp below, which also leaves it out.
  if (!peer.node_id() || !port || *port < 1024) return std::nullopt;
  try {
    return peer.compact_address_tcp();
  } catch (const error::ValueError& e) {
    VLOG_DEBUG(logger(), "holder {} left out: {}", peer.to_string(), e.what());
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string_view> old_protocol_error_version(std::string_view message) {
  // Two error texts known from older peers map to a version string, which lets callers log them at
  // debug level instead of as warnings.
  if (message == "findNode() takes exactly 2 arguments (5 given)" ||
      message == "findValue() takes exactly 2 arguments (5 given)")
    return "0.19.1";
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// KademliaRPC

KademliaRPC::KademliaRPC(KademliaProtocol& protocol) : protocol_(protocol), secret_(generate_id()) {}

std::string KademliaRPC::make_token(std::string_view compact_ip) const {
  // The token binds the requester's IP to the current secret; the same IP gets the same token
  // until refresh_token runs.
  return digest(secret_ + std::string(compact_ip));
}

bool KademliaRPC::verify_token(std::string_view token, std::string_view compact_ip) const {
  // A token made under the previous secret is still accepted, so tokens handed out just before a
  // refresh survive one rotation. After a second refresh they fail.
  if (same_bytes(token, make_token(compact_ip))) return true;
  return old_secret_ && same_bytes(token, digest(*old_secret_ + std::string(compact_ip)));
}

void KademliaRPC::refresh_token() {
  // Only one old secret is kept.
  old_secret_ = std::move(secret_);
  secret_ = generate_id();
}

BValue KademliaRPC::ping() const { return BValue("pong"); }

BValue KademliaRPC::store(const KademliaPeer& sender, const std::string& blob_hash, const std::string& token,
                          std::int64_t port) {
  if (blob_hash.size() != HASH_LENGTH)
    throw error::ValueError("invalid length of blob hash: " + std::to_string(blob_hash.size()));
  // Ports 1 to 65534 pass, so the uint16 cast below cannot wrap.
  if (port < 1 || port > 65534) throw error::ValueError("invalid tcp port: " + std::to_string(port));
  // The shared record learns a TCP port only from a sender that proved its address.
  if (!verify_token(token, sender.compact_ip())) throw error::ValueError("Invalid token");
  // The port is written to the shared peer record only after the token check has passed.
  sender.update_tcp_port(static_cast<std::uint16_t>(port));
  auto& store = protocol_.data_store();
  store.add_peer_to_blob(sender, blob_hash);
  // The gauge mirrors the store's size after every accepted store.
  metrics::stored_blobs().Set(static_cast<double>(store.size()));
  return BValue("OK");
}

BValue KademliaRPC::find_node(const KademliaPeer& sender, const std::string& key) const {
  if (key.size() != HASH_LENGTH)
    throw error::ValueError("invalid contact node_id length: " + std::to_string(key.size()));
  BList triples;
  // Peers without a UDP port are skipped, so the list can hold fewer than K contacts.
  for (const auto& peer : protocol_.routing_table().find_close_peers(key, K, sender.node_id()))
    if (peer.udp_port())
      triples.push_back(serialization::encode_contact_triple({*peer.node_id(), peer.address(), *peer.udp_port()}));
  return BValue(std::move(triples));
}

BValue KademliaRPC::find_value(const KademliaPeer& sender, const std::string& blob_key, std::int64_t page) const {
  // A negative page is treated as the first page.
  page = std::max<std::int64_t>(page, 0);
  if (blob_key.size() != HASH_LENGTH)
    throw error::ValueError("invalid blob_exchange hash length: " + std::to_string(blob_key.size()));
  BDict response;
  response[key("token")] = BValue(make_token(sender.compact_ip()));
  // Contacts are sent only with the first page; later pages carry holders alone.
  if (page == 0) response[key("contacts")] = find_node(sender, blob_key);
  response[key(serialization::PROTOCOL_VERSION_KEY)] = BValue(PROTOCOL_VERSION);

  // The requester is never listed as a holder of its own blob.
  const std::optional<std::string> sender_address = holder_address(sender);
  std::vector<std::string> holders;
  for (const auto& peer : protocol_.data_store().get_peers_for_blob(blob_key)) {
    std::optional<std::string> compact = holder_address(peer);
    if (!compact || compact == sender_address) continue;
    holders.push_back(std::move(*compact));
  }
  const auto& own_ip = protocol_.external_ip();
  const auto& own_port = protocol_.peer_port();
  // The node offers itself only while there is room below K and it knows its external IP and peer
  // port and actually holds the blob.
  if (holders.size() < K && own_ip && own_port && protocol_.data_store().holds_blob(utils::hex_encode(blob_key))) {
    try {
      holders.push_back(serialization::make_compact_address(protocol_.node_id(), *own_ip, *own_port));
    } catch (const error::ValueError& e) {
      VLOG_DEBUG(logger(), "cannot offer ourselves as a holder: {}", e.what());
    }
  }
  const std::size_t count = holders.size();
  // The advertised page count is 0 for no holders, 1 for 1 to K holders, and 2 for K+1 to 2K+1
  // holders.
  response[key(serialization::PAGE_KEY)] = BValue(static_cast<std::int64_t>(count == 0 ? 0 : count / (K + 1) + 1));
  // Shuffling happens only when there is more than one page. The seed depends only on the node id,
  // so repeated requests see the same order and the pages do not overlap.
  if (count > K) {
    // Seeded by the own id: the same node hands out the same order for the same holders.
    const std::string& id = protocol_.node_id();
    std::seed_seq seed(id.begin(), id.end());
    std::mt19937_64 generator(seed);
    // This is a Fisher–Yates shuffle from the last index down; each position swaps with a random
    // index at or below it.
    for (std::size_t i = count - 1; i > 0; --i) {
      const std::size_t j = static_cast<std::size_t>(generator() % (i + 1));
      std::swap(holders[i], holders[j]);
    }
  }
  const auto first_page_index = static_cast<std::uint64_t>(page);
  // There are ceil(count / K) pages of holders. With K+1 holders, page 0 gives holders 0 to K-1
  // and page 1 gives holder K alone. A page beyond the last one omits the blob-key entry entirely.
  if (first_page_index < (count + K - 1) / K) {
    const std::size_t begin = static_cast<std::size_t>(first_page_index) * K;
    const std::size_t end = std::min(begin + K, count);
    BList entries;
    for (std::size_t i = begin; i < end; ++i) entries.emplace_back(std::move(holders[i]));
    // The holder list is keyed by the raw blob hash bytes, next to the token, contacts, page and
    // version entries.
    response[BKey(blob_key)] = BValue(std::move(entries));
  }
  return BValue(std::move(response));
}

// ---------------------------------------------------------------------------------------------
// RemoteKademliaRPC

namespace {

utils::Awaitable<std::string> remote_ping(KademliaProtocol* protocol, KademliaPeer peer) {
  auto request = RequestDatagram::make_ping(protocol->node_id());
  const ResponseDatagram response = co_await protocol->send_request(peer, std::move(request));
  co_return response.response.as_bytes("ping response");
}

utils::Awaitable<std::vector<ContactTriple>> remote_find_node(KademliaProtocol* protocol, KademliaPeer peer,
                                                              std::string find_key) {
  // The key is checked before anything is sent, so a bad key costs no datagram and no pending
  // slot.
  if (find_key.size() != HASH_LENGTH)
    throw error::ValueError("invalid length of find node key: " + std::to_string(find_key.size()));
  auto request = RequestDatagram::make_find_node(protocol->node_id(), std::move(find_key));
  const ResponseDatagram response = co_await protocol->send_request(peer, std::move(request));
  std::vector<ContactTriple> triples;
  for (const auto& item : response.response.as_list("findNode response"))
    triples.push_back(serialization::decode_contact_triple(item));
  co_return triples;
}

utils::Awaitable<BDict> remote_find_value(KademliaProtocol* protocol, KademliaPeer peer, std::string find_key,
                                          std::int64_t page) {
  if (find_key.size() != HASH_LENGTH)
    throw error::ValueError("invalid length of find value key: " + std::to_string(find_key.size()));
  auto request = RequestDatagram::make_find_value(protocol->node_id(), std::move(find_key), std::nullopt, page);
  ResponseDatagram response = co_await protocol->send_request(peer, std::move(request));
  BDict result = std::move(response.response.as_dict("findValue response"));
  const auto token = result.find(key("token"));
  // Only a token of the right size is kept: it is stored per peer.
  if (peer.node_id() && token != result.end() && token->second.is_bytes() &&
      token->second.as_bytes().size() == HASH_LENGTH)
    protocol->peer_manager().update_token(*peer.node_id(), token->second.as_bytes());
  co_return result;
}

utils::Awaitable<std::string> remote_store(KademliaProtocol* protocol, KademliaPeer peer, std::string blob_hash) {
  if (blob_hash.size() != HASH_LENGTH)
    throw error::ValueError("invalid length of blob hash: " + std::to_string(blob_hash.size()));
  const auto& port = protocol->peer_port();
  // This is the same port range the remote store handler accepts.
  if (!port || *port < 1 || *port > 65534)
    throw error::ValueError("invalid tcp port: " + (port ? std::to_string(*port) : std::string("None")));
  std::optional<std::string> token;
  // The cached token is tried first. Without one, a page-0 findValue fetches a fresh token, and
  // remote_find_value also caches it.
  if (peer.node_id()) token = protocol->peer_manager().get_node_token(*peer.node_id());
  if (!token) {
    const BDict found = co_await remote_find_value(protocol, peer, blob_hash, 0);
    const auto entry = found.find(key("token"));
    if (entry == found.end()) throw error::ValueError("findValue response has no token");
    token = entry->second.as_bytes("token");
  }
  auto request = RequestDatagram::make_store(protocol->node_id(), std::move(blob_hash), std::move(*token), *port);
  const ResponseDatagram response = co_await protocol->send_request(peer, std::move(request));
  co_return response.response.as_bytes("store response");
}

}  // namespace

// The free coroutines take the peer and the keys by value, so each coroutine frame owns its copies
// instead of referring into this object.
utils::Awaitable<std::string> RemoteKademliaRPC::ping() const { return remote_ping(protocol_, peer_); }

utils::Awaitable<std::vector<ContactTriple>> RemoteKademliaRPC::find_node(std::string find_key) const {
  return remote_find_node(protocol_, peer_, std::move(find_key));
}

utils::Awaitable<BDict> RemoteKademliaRPC::find_value(std::string find_key, std::int64_t page) const {
  return remote_find_value(protocol_, peer_, std::move(find_key), page);
}

utils::Awaitable<std::string> RemoteKademliaRPC::store(std::string blob_hash) const {
  return remote_store(protocol_, peer_, std::move(blob_hash));
}

// ---------------------------------------------------------------------------------------------
// PingQueue

PingQueue::PingQueue(KademliaProtocol& protocol, const boost::asio::any_io_executor& executor)
    : protocol_(protocol), task_(executor), pings_(executor) {}

void PingQueue::enqueue_maybe_ping(const std::vector<KademliaPeer>& peers, double delay) {
  // Each peer in the batch gets the same due time, now plus delay.
  const double due = protocol_.clock().monotonic() + delay;
  for (const auto& peer : peers) {
    const auto found = index_.find(peer);
    if (found != index_.end()) {
      // A peer already queued keeps its slot; its due time can only move earlier, never later.
      if (due < found->second->second) found->second->second = due;
      continue;
    }
    // New peers are dropped once the queue is full, while peers already queued can still be
    // updated.
    if (due_.size() >= MAX_PING_QUEUE_SIZE) continue;
    due_.emplace_back(peer, due);
    index_.emplace(peer, std::prev(due_.end()));
  }
}

void PingQueue::maybe_ping(const KademliaPeer& peer) {
  // Only a peer reported good skips the ping; if it is missing from the routing table, it is
  // queued for adding instead.
  if (protocol_.peer_manager().peer_is_good(peer) == true) {
    if (peer.node_id() && !protocol_.routing_table().get_peer(*peer.node_id())) protocol_.add_peer(peer);
    return;
  }
  pings_.spawn(ping_peer(&protocol_, peer));
}

void PingQueue::start() {
  // start and stop must alternate; a repeated call raises RuntimeError.
  if (running_) throw error::RuntimeError("ping queue is already running");
  running_ = true;
  task_.spawn(process());
}

void PingQueue::stop() {
  if (!running_) throw error::RuntimeError("ping queue is not running");
  running_ = false;
  task_.cancel();
  // Pings already in flight are cancelled along with the loop.
  pings_.cancel();
}

utils::Awaitable<void> PingQueue::process() {
  while (true) {
    const double now = protocol_.clock().monotonic();
    // Each pass handles at most one due peer and then sleeps a second, so no more than one ping is
    // started per second. The break also avoids using the iterator after it has been erased.
    for (auto it = due_.begin(); it != due_.end(); ++it) {
      if (it->second > now) continue;
      KademliaPeer peer = it->first;
      index_.erase(peer);
      due_.erase(it);
      // The entry is removed before maybe_ping, so the peer can be queued again while its ping
      // runs.
      maybe_ping(peer);
      break;
    }
    co_await protocol_.clock().sleep(1.0);
  }
}

// ---------------------------------------------------------------------------------------------
// KademliaProtocol

KademliaProtocol::KademliaProtocol(const boost::asio::any_io_executor& executor, utils::Clock& clock,
                                   PeerManager& peer_manager, ProtocolSettings settings,
                                   std::shared_ptr<const blob::CompletedBlobs> completed_blobs)
    : executor_(std::make_unique<boost::asio::any_io_executor>(executor)),
      clock_(clock),
      peer_manager_(peer_manager),
      settings_(std::move(settings)),
      routing_table_(peer_manager, settings_.node_id, settings_.split_buckets_under_index, settings_.is_bootstrap_node),
      data_store_(peer_manager, std::move(completed_blobs)),
      node_rpc_(*this),
      ping_queue_(*this, executor),
      routing_task_(executor),
      timers_(executor) {
  // The node id must be exactly HASH_LENGTH bytes long.
  if (settings_.node_id.size() != HASH_LENGTH)
    throw error::ValueError("invalid node id length: " + std::to_string(settings_.node_id.size()));
}

KademliaProtocol::~KademliaProtocol() {
  // Whoever still waits for an answer hears a cancellation; nothing calls back into us after.
  auto pending = std::move(sent_messages_);
  sent_messages_.clear();
  for (auto& [rpc_id, entry] : pending) entry.future.cancel();
  // The pointer is nulled before close, so connection_lost, if the transport calls it, finds
  // nothing left to reset.
  if (transport_) std::exchange(transport_, nullptr)->close();
}

const boost::asio::any_io_executor& KademliaProtocol::executor() const noexcept { return *executor_; }

void KademliaProtocol::connection_made(std::shared_ptr<DatagramTransport> transport) {
  transport_ = std::move(transport);
}

// Losing the transport also stops routing changes, since probes could no longer be sent.
void KademliaProtocol::connection_lost() {
  transport_.reset();
  routing_task_.cancel();
}

// connection_made should come first; until then every probe fails with TransportNotConnected.
void KademliaProtocol::start() { routing_task_.spawn(routing_table_task()); }

void KademliaProtocol::stop() {
  routing_task_.cancel();
  if (auto transport = std::exchange(transport_, nullptr)) transport->close();
}

std::optional<utils::SharedFuture<ResponseDatagram>> KademliaProtocol::send(
    const KademliaPeer& peer, const serialization::KademliaDatagramBase& message, const RequestDatagram* request) {
  // Every check below throws before anything is registered or sent.
  if (!transport_) throw TransportNotConnected("not connected");
  if (!peer.udp_port()) throw error::ValueError("peer has no udp port: " + peer.to_string());
  const std::string data = message.bencode();
  if (data.size() > MSG_SIZE_LIMIT) {
    const std::string text = "cannot send datagram larger than " + std::to_string(MSG_SIZE_LIMIT) +
                             " bytes (packet is " + std::to_string(data.size()) + " bytes)";
    VLOG_WARNING(logger(), "{}", text);
    throw error::ValueError(text);
  }
  if (message.node_id != settings_.node_id) throw error::ValueError("datagram does not carry our node id");
  // Responses and errors may carry our own id, but a request to a peer with our own id is refused.
  if (request && peer.node_id() == settings_.node_id)
    throw error::ValueError("cannot send a request to our own node id");

  std::optional<utils::SharedFuture<ResponseDatagram>> future;
  if (request) {
    // Both the cap and the duplicate check happen before the pending entry and its timer exist, so
    // a refused request leaves no trace.
    if (sent_messages_.size() >= MAX_PENDING_REQUESTS) throw error::RuntimeError("too many pending DHT requests");
    if (sent_messages_.contains(request->rpc_id)) throw error::ValueError("rpc id already pending");
    future.emplace();
    sent_messages_.emplace(request->rpc_id, PendingRequest{peer, *future, *request});
    auto timer = timers_.add(expire_request(&clock_, settings_.rpc_timeout, *future));
    // Every settlement, whether value, remote error, timeout or cancellation, removes the pending
    // entry and stops its timer.
    future->on_settled([this, rpc_id = request->rpc_id, timer] {
      sent_messages_.erase(rpc_id);
      timer.cancel();
    });
  }

  try {
    transport_->send_to(data, peer.address(), *peer.udp_port());
  } catch (const SendError& e) {
    if (e.would_block())
      VLOG_WARNING(logger(), "Can't send data to dht: EWOULDBLOCK");
    else
      VLOG_WARNING(logger(), "DHT socket error sending {} bytes to {}:{} - {} (code {})", data.size(), peer.address(),
                   *peer.udp_port(), e.what(), e.code().value());
    // For a request, the send error is delivered through the future, so the caller sees it when
    // waiting. Responses and errors rethrow it directly.
    if (!future) throw;
    future->set_exception(std::current_exception());
  }

  // This runs even when a request's send failed. Sending an error datagram to a peer counts as a
  // failure for that peer.
  if (request) peer_manager_.report_last_sent(peer.address(), *peer.udp_port());
  else if (message.packet_type == serialization::ERROR_TYPE)
    peer_manager_.report_failure(peer.address(), *peer.udp_port());
  return future;
}

utils::Awaitable<ResponseDatagram> KademliaProtocol::send_request(KademliaPeer peer, RequestDatagram request) {
  const std::string method(method_label(request.method));
  // If send throws, nothing is counted as sent. Otherwise a request always gets a future.
  auto future = send(peer, request, &request);
  metrics::request_sent(method).Increment();
  const double started = clock_.monotonic();
  bool failed = false;
  std::exception_ptr failure;
  try {
    // Only timeouts and remote errors are counted, reported to the peer manager and possibly cause
    // removal; every other exception is rethrown without that bookkeeping.
    ResponseDatagram response = co_await future->wait();
    metrics::response_time(method).Observe(clock_.monotonic() - started);
    peer_manager_.report_last_replied(peer.address(), *peer.udp_port());
    metrics::request_success(method).Increment();
    co_return response;
  } catch (const TimeoutError&) {
    failed = true;
    failure = std::current_exception();
  } catch (const RemoteException&) {
    failed = true;
    failure = std::current_exception();
  } catch (...) {
    // Cancelled while waiting: the request is abandoned.
    if (utils::is_cancellation(std::current_exception())) future->cancel();
    throw;
  }
  if (failed) {
    metrics::request_error(method).Increment();
    peer_manager_.report_failure(peer.address(), *peer.udp_port());
    // Removal waits until the peer manager no longer rates the peer good; one failure may not be
    // enough.
    if (peer_manager_.peer_is_good(peer) == false) remove_peer(peer);
  }
  std::rethrow_exception(failure);
}

void KademliaProtocol::send_response(const KademliaPeer& peer, const ResponseDatagram& response) {
  send(peer, response, nullptr);
}

void KademliaProtocol::send_error(const KademliaPeer& peer, const ErrorDatagram& error) { send(peer, error, nullptr); }

void KademliaProtocol::add_peer(const KademliaPeer& peer) {
  // Requests for our own id are ignored. When the queue is full, only a peer already queued is
  // accepted, which changes nothing.
  if (peer.node_id() == settings_.node_id) return;
  if (to_add_.size() >= MAX_QUEUED_ROUTING_CHANGES && !to_add_.contains(peer)) return;
  to_add_.insert(peer);
  wakeup_routing_task_.set();
}

void KademliaProtocol::remove_peer(const KademliaPeer& peer) {
  if (to_remove_.size() >= MAX_QUEUED_ROUTING_CHANGES && !to_remove_.contains(peer)) return;
  to_remove_.insert(peer);
  wakeup_routing_task_.set();
}

// The only place that changes the routing table: one change at a time, so an add that waits for
// its eviction probe never overlaps another change.
utils::Awaitable<void> KademliaProtocol::routing_table_task() {
  TreeRoutingTable::Probe probe = [this](KademliaPeer peer) { return probe_peer(this, std::move(peer)); };
  while (true) {
    // Each pass applies all removals before any addition.
    while (!to_remove_.empty()) {
      const KademliaPeer peer = *to_remove_.begin();
      to_remove_.erase(to_remove_.begin());
      routing_table_.remove_peer(peer);
    }
    while (!to_add_.empty()) {
      const KademliaPeer peer = *to_add_.begin();
      to_add_.erase(to_add_.begin());
      try {
        // Additions are awaited one by one, because add_peer may wait on a probe.
        const bool added = co_await routing_table_.add_peer(peer, probe);
        if (added) VLOG_DEBUG(logger(), "added {} to the routing table", peer.to_string());
      } catch (const error::Error& e) {
        // A probe that could not be sent; the peer simply stays out.
        VLOG_DEBUG(logger(), "could not add {} to the routing table: {}", peer.to_string(), e.what());
      }
    }
    // The short sleep groups changes that arrive close together. Changes queued while the task was
    // busy have already set the flag, so the wait returns at once, and the loop rechecks the sets
    // rather than the flag.
    co_await clock_.sleep(0.1);
    co_await wakeup_routing_task_.wait();
    wakeup_routing_task_.clear();
  }
}

void KademliaProtocol::datagram_received(std::string data, std::string address, std::uint16_t port) {
  try {
    std::optional<serialization::Datagram> message;
    try {
      // An undecodable datagram counts as a failure for its source. The hex dump is built only
      // when debug logging is on.
      message.emplace(serialization::decode_datagram(data));
    } catch (const error::Error& e) {
      peer_manager_.report_failure(address, port);
      if (logger()->should_log(spdlog::level::debug))
        VLOG_DEBUG(logger(), "Couldn't decode dht datagram from {}: {}", endpoint_text(address, port),
                   utils::hex_encode(data));
      return;
    }
    if (auto* request = std::get_if<RequestDatagram>(&*message)) {
      handle_request_datagram(address, port, *request);
    } else if (auto* response = std::get_if<ResponseDatagram>(&*message)) {
      handle_response_datagram(address, port, std::move(*response));
    } else {
      handle_error_datagram(address, port, std::get<ErrorDatagram>(*message));
    }
  } catch (const std::exception& e) {
    // Nothing a stranger sends may stop the node from receiving.
    VLOG_WARNING(logger(), "error handling datagram from {}: {}", endpoint_text(address, port), clip(e.what()));
  }
}

void KademliaProtocol::handle_request_datagram(const std::string& address, std::uint16_t port,
                                               const RequestDatagram& request) {
  metrics::received_request(method_label(request.method)).Increment();
  peer_manager_.report_last_requested(address, port);
  // The sender is whoever the datagram came from: a known record is used only when it is at
  // that address and port, so a stranger who knows a node id can neither speak for that node
  // nor have our replies sent to it.
  std::optional<KademliaPeer> sender = routing_table_.get_peer(request.node_id);
  // A known record whose address or port differs is replaced by one built from the actual source.
  if (sender && (sender->address() != address || sender->udp_port() != port)) sender.reset();
  if (!sender) {
    try {
      // If no valid peer can be built from the claimed id and the source, the request gets no
      // reply at all.
      sender = make_kademlia_peer(request.node_id, address, port);
    } catch (const error::ValueError& e) {
      VLOG_DEBUG(logger(), "error replying to {}: {}", address, e.what());
      return;
    }
  }

  try {
    // Any failure in handling is answered with an error datagram carrying the exception kind and
    // UTF-8-cleaned text. ValueErrors are logged at debug level, everything else as a warning.
    BValue result = handle_rpc(*sender, request);
    send_response(*sender, ResponseDatagram(serialization::RESPONSE_TYPE, request.rpc_id, settings_.node_id,
                                            std::move(result)));
  } catch (const std::exception& e) {
    if (dynamic_cast<const error::ValueError*>(&e))
      VLOG_DEBUG(logger(), "error raised handling {} request from {} - {}({})", clip(request.method),
                 endpoint_text(sender->address(), sender->udp_port()), describe_kind(e), clip(e.what()));
    else
      VLOG_WARNING(logger(), "error raised handling {} request from {} - {}({})", clip(request.method),
                   endpoint_text(sender->address(), sender->udp_port()), describe_kind(e), clip(e.what()));
    try {
      // A failed error reply is only logged, so handling a request never throws out of here.
      send_error(*sender, ErrorDatagram(serialization::ERROR_TYPE, request.rpc_id, settings_.node_id,
                                        describe_kind(e), to_utf8(e.what())));
    } catch (const std::exception& send_failure) {
      VLOG_DEBUG(logger(), "could not send error to {}: {}", sender->address(), send_failure.what());
    }
    // A request that failed leads neither to adding the peer nor to pinging it.
    return;
  }

  // Only a peer that answered us recently joins the routing table; one we know nothing about
  // gets a ping later.
  const auto status = peer_manager_.peer_is_good(*sender);
  if (status == true)
    add_peer(*sender);
  else if (!status)
    ping_queue_.enqueue_maybe_ping({*sender});
}

BValue KademliaProtocol::handle_rpc(const KademliaPeer& sender, const RequestDatagram& request) {
  // A request that claims our own id is answered with an error datagram.
  if (sender.node_id() == settings_.node_id) throw error::RuntimeError("incoming request is from our node id");
  const std::string& method = request.method;
  if (method != "ping" && method != "store" && method != "findNode" && method != "findValue")
    throw InvalidMethodError("Invalid method: " + method);
  // store needs at least five positional arguments but uses only the first three. findNode and
  // findValue need only the key, and findValue reads its page from the options, defaulting to 0.
  const std::vector<BValue> args = request.positional_args();
  if (method == "ping") return node_rpc_.ping();
  if (method == "store") {
    if (args.size() < 5) throw error::ValueError("store takes five arguments, " + std::to_string(args.size()) + " given");
    return node_rpc_.store(sender, args[0].as_bytes("blob hash"), args[1].as_bytes("token"), args[2].as_int("port"));
  }
  if (args.empty()) throw error::ValueError(method + " takes a key");
  const std::string& find_key = args[0].as_bytes("key");
  if (method == "findNode") return node_rpc_.find_node(sender, find_key);
  std::int64_t page = 0;
  const auto& options = request.options();
  if (const auto found = options.find(key(serialization::PAGE_KEY)); found != options.end())
    page = found->second.as_int("page");
  return node_rpc_.find_value(sender, find_key, page);
}

void KademliaProtocol::handle_response_datagram(const std::string& address, std::uint16_t port,
                                                ResponseDatagram response) {
  const auto found = sent_messages_.find(response.rpc_id);
  // A reply that arrives after a timeout or cancellation has already lost its entry and ends here.
  if (found == sent_messages_.end()) {
    VLOG_DEBUG(logger(), "received response for unknown request from {}", endpoint_text(address, port));
    return;
  }
  auto future = found->second.future;
  const KademliaPeer peer = found->second.peer;
  if (address != peer.address()) {
    // Each failure here settles the future, whose callback erases the pending entry, so a later
    // genuine reply is ignored.
    future.set_exception(std::make_exception_ptr(RemoteException("response from " + address + ", expected " +
                                                                 peer.address())));
    return;
  }
  if (peer.node_id() == settings_.node_id) {
    future.set_exception(std::make_exception_ptr(RemoteException("node has our node id")));
    return;
  }
  if (response.node_id == settings_.node_id) {
    future.set_exception(std::make_exception_ptr(RemoteException("incoming message is from our node id")));
    return;
  }
  std::optional<KademliaPeer> responder;
  try {
    // If building the responder fails, the future is left unsettled until its timer fails it.
    responder = make_kademlia_peer(response.node_id, address, port);
  } catch (const error::ValueError& e) {
    // Left to run into its time-out.
    VLOG_DEBUG(logger(), "ignoring response from {}: {}", endpoint_text(address, port), e.what());
    return;
  }
  // The peer manager hears of the reply even when the request was cancelled in the meantime.
  peer_manager_.report_last_replied(address, port);
  peer_manager_.update_contact_triple(response.node_id, address, port);
  if (future.cancelled()) {
    VLOG_DEBUG(logger(), "{}:{} replied, but after we cancelled the request attempt", address, port);
    return;
  }
  future.set_value(std::move(response));
  // A peer that answered correctly is queued for the routing table after its waiter is released.
  add_peer(*responder);
}

void KademliaProtocol::handle_error_datagram(const std::string& address, std::uint16_t port,
                                             const ErrorDatagram& error) {
  const std::string text = error.exception_type + "(" + error.response + ")";
  const auto old_version = old_protocol_error_version(error.response);
  const auto found = sent_messages_.find(error.rpc_id);
  if (found == sent_messages_.end()) {
    if (old_version)
      VLOG_DEBUG(logger(), "known dht protocol backwards compatibility error with {}:{} (vornnet v{})", address, port,
                 *old_version);
    else
      VLOG_WARNING(logger(), "Received error from {}:{}, but it isn't in response to a pending request: {}", address,
                   port, clip(text));
    return;
  }
  // The entry is erased before settling, so the settle callback finds nothing left to erase.
  PendingRequest pending = std::move(found->second);
  sent_messages_.erase(found);
  if (address != pending.peer.address() || port != pending.peer.udp_port()) {
    pending.future.set_exception(std::make_exception_ptr(RemoteException(
        "response from " + address + ":" + std::to_string(port) + ", expected " +
        endpoint_text(pending.peer.address(), pending.peer.udp_port()))));
    return;
  }
  std::string args;
  for (const auto& arg : pending.request.positional_args())
    args += arg.is_bytes() ? utils::hex_encode(arg.as_bytes()).substr(0, 16) + " " : "";
  // Old-version errors and token rejections are expected and logged at debug level; other remote
  // errors are logged as warnings.
  if (old_version || error.response.find("Invalid token") != std::string::npos)
    VLOG_DEBUG(logger(), "{} failed: {} {}- {}", pending.request.method, pending.peer.to_string(), args, clip(text));
  else
    VLOG_WARNING(logger(), "{} failed: {} {}- {}", pending.request.method, pending.peer.to_string(), args, clip(text));
  pending.future.set_exception(std::make_exception_ptr(RemoteException(text)));
}

utils::Awaitable<std::pair<std::optional<std::string>, bool>> KademliaProtocol::store_to_peer(std::string blob_hash,
                                                                                             KademliaPeer peer,
                                                                                             bool retry) {
  // The node id is captured first, so every outcome reports which peer it concerned.
  const std::optional<std::string> node_id = peer.node_id();
  bool again = false;
  try {
    auto rpc = get_rpc_peer(peer);
    const std::string result = co_await rpc.store(blob_hash);
    // Any reply other than "OK" is handled like a malformed answer and yields false.
    if (result != "OK") throw error::ValueError(result);
    VLOG_DEBUG(logger(), "Stored {} to {}", utils::hex_encode(blob_hash).substr(0, 8), peer.to_string());
    co_return std::make_pair(node_id, true);
  } catch (const TimeoutError&) {
    co_return std::make_pair(node_id, false);
  } catch (const error::ValueError& e) {
    VLOG_ERROR(logger(), "Unexpected response: {}", e.what());
    co_return std::make_pair(node_id, false);
  } catch (const RemoteException& e) {
    const std::string_view text = e.message();
    if (text.find("findValue() takes exactly 2 arguments (5 given)") != std::string_view::npos)
      co_return std::make_pair(node_id, false);  // a peer too old to take our stores
    if (text.find("Invalid token") == std::string_view::npos) {
      VLOG_WARNING(logger(), "Unexpected error while storing blob_hash: {}", e.what());
      co_return std::make_pair(node_id, false);
    }
    // On "Invalid token" the cached token is cleared, so the retry through remote_store fetches a
    // fresh one with findValue.
    if (node_id) peer_manager_.clear_token(*node_id);
    if (!retry) co_return std::make_pair(node_id, false);
    again = true;
  }
  if (again) {
    // The retry sits outside the catch block because co_await may not appear in a handler. It
    // passes false, so there is at most one retry.
    auto result = co_await store_to_peer(std::move(blob_hash), std::move(peer), false);
    co_return result;
  }
  co_return std::make_pair(node_id, false);
}

}  // namespace vorn::dht::protocol
