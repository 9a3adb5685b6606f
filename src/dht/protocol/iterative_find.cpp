/*
 * Walks the DHT toward key_ keeping active_, the candidates sorted by distance_ to the key. The
 * first next() call runs start(), which posts a round: bootstrap peers are probed, then
 * search_round() picks up to ALPHA uncontacted candidates near the front and probe() spawns a
 * probe_task for each. A probe awaits the subclass's send_probe, merges the returned close peers
 * into active_, lets check_result_ready queue batches, and starts another round. Batches flow
 * through iteration_queue_, with nullopt as the end marker, to next(); shutdown() pushes that
 * marker and cancels probes in flight. The node finder yields the closest good peers once the key
 * is found or candidates run out; the value finder yields announced holders, asking responders for
 * further pages.
 */
#include "dht/protocol/iterative_find.h"

#include <algorithm>
#include <exception>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "dht/constants.h"
#include "dht/error.h"
#include "dht/protocol/protocol.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"

namespace vorn::dht::protocol {

using serialization::BDict;
using serialization::BKey;
using serialization::ContactTriple;

namespace asio = boost::asio;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.dht.iterative_find");
  return instance;
}

std::vector<ContactTriple> decode_triples(const serialization::BValue& value) {
  std::vector<ContactTriple> triples;
  // A malformed item makes the decoder throw, so one bad entry rejects the whole contacts field,
  // unlike get_close_kademlia_peers, which drops bad triples one at a time.
  for (const auto& item : value.as_list("contacts")) triples.push_back(serialization::decode_contact_triple(item));
  return triples;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responses

std::vector<KademliaPeer> FindResponse::get_close_kademlia_peers(const KademliaPeer& responder) const {
  std::vector<KademliaPeer> peers;
  for (const auto& triple : get_close_triples()) {
    // The catch is per triple: one rejected triple is logged and skipped, and the rest are kept.
    try {
      peers.push_back(make_kademlia_peer(triple.node_id, triple.address, triple.udp_port));
    } catch (const error::ValueError&) {
      VLOG_WARNING(logger(), "misbehaving peer {}:{} returned peer with reserved ip {}:{}", responder.address(),
                   responder.udp_port().value_or(0), triple.address, triple.udp_port);
    }
  }
  return peers;
}

FindNodeResponse::FindNodeResponse(const std::string& key, std::vector<ContactTriple> triples)
    : triples_(std::move(triples)) {
  // found_ is true when any returned triple carries exactly the searched id.
  found_ = std::any_of(triples_.begin(), triples_.end(), [&](const ContactTriple& t) { return t.node_id == key; });
}

FindValueResponse::FindValueResponse(const std::string& key, const BDict& response) {
  const auto token_entry = response.find(BKey(std::string("token")));
  // The token is mandatory; contacts, holders under the searched key, and the page count are each
  // optional, and pages stays 0 when absent.
  if (token_entry == response.end()) throw error::ValueError("findValue response has no token");
  token = token_entry->second.as_bytes("token");
  if (const auto contacts = response.find(BKey(std::string("contacts"))); contacts != response.end())
    close_triples = decode_triples(contacts->second);
  if (const auto found = response.find(BKey(key)); found != response.end())
    for (const auto& item : found->second.as_list("holders")) found_compact_addresses.push_back(item.as_bytes("holder"));
  if (const auto p = response.find(BKey(std::string(serialization::PAGE_KEY))); p != response.end())
    pages = p->second.as_int("page count");
}

// ---------------------------------------------------------------------------------------------
// IterativeFinder

IterativeFinder::IterativeFinder(KademliaProtocol& protocol, std::string key, std::size_t max_results,
                                 std::vector<KademliaPeer> shortlist)
    : protocol_(protocol),
      key_(std::move(key)),
      distance_(key_),
      max_results_(std::max(K, max_results)),
      tasks_(protocol.executor()) {
  // Peers with a node id are forced into active_ whatever their status; peers without one cannot
  // be placed by distance, so they wait in bootstrap_ to be probed directly. max_results_ is
  // raised to at least K.
  for (const auto& peer : shortlist) {
    if (peer.node_id())
      add_active(peer, true);
    else
      bootstrap_.push_back(peer);  // probed as soon as the lookup starts
  }
}

IterativeFinder::~IterativeFinder() = default;

bool IterativeFinder::is_own_id(const KademliaPeer& peer) const {
  return peer.node_id() && *peer.node_id() == protocol_.node_id();
}

std::vector<KademliaPeer> IterativeFinder::active_peers() const {
  std::vector<KademliaPeer> peers;
  for (const auto& entry : active_) peers.push_back(entry.second);
  return peers;
}

bool IterativeFinder::add_active(const KademliaPeer& peer, bool force) {
  // force skips only the status check: contacted, id-less, own-id and duplicate peers are refused
  // even when forced.
  if (!force && protocol_.peer_manager().peer_is_good(peer) == false) return false;
  if (contacted_.contains(peer)) return false;
  if (!peer.node_id() || is_own_id(peer)) return false;
  for (const auto& entry : active_)
    if (entry.second == peer) return false;
  const Uint512 d = distance_(*peer.node_id());
  // upper_bound keeps active_ ascending by distance, and peers at equal distance stay in insertion
  // order.
  const auto at = std::upper_bound(active_.begin(), active_.end(), d,
                                   [](const Uint512& value, const auto& entry) { return value < entry.first; });
  active_.emplace(at, d, peer);
  // Only the closest few positions are ever probed or yielded: the tail is dead weight.
  const std::size_t cap = MAX_ACTIVE_FACTOR * max_results_ + K + ALPHA;
  if (active_.size() > cap) active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(cap), active_.end());
  return true;
}

void IterativeFinder::remove_active(const KademliaPeer& peer) {
  std::erase_if(active_, [&](const auto& entry) { return entry.second == peer; });
}

void IterativeFinder::put_batch(Batch batch) {
  // Empty batches are discarded because next() treats an empty batch as the end of the sequence.
  if (batch.empty()) return;
  iteration_queue_.emplace_back(std::move(batch));
  queue_ready_.set();
}

void IterativeFinder::put_end() {
  // nullopt is the end marker; once next() reads one it sets finished_, so anything queued after
  // it is never returned.
  iteration_queue_.emplace_back(std::nullopt);
  queue_ready_.set();
}

void IterativeFinder::start() {
  running_ = true;
  // The first round runs on the next turn of the loop, after the caller has started waiting.
  std::weak_ptr<IterativeFinder> weak = weak_from_this();
  asio::post(protocol_.executor(), [weak] {
    const auto self = weak.lock();
    if (!self || !self->running_) return;
    // Bootstrap peers never enter active_, so they are probed unconditionally, ahead of the first
    // distance-ordered round.
    for (const auto& peer : self->bootstrap_) self->probe(peer);
    self->bootstrap_.clear();
    self->search_round();
  });
}

void IterativeFinder::search_round() {
  if (!running_) return;
  bool started = false;
  std::vector<KademliaPeer> to_probe;
  std::size_t i = 0;
  for (const auto& [d, peer] : active_) {
    const std::size_t position = i++;
    if (contacted_.contains(peer)) continue;
    // Contacted candidates are skipped before this check, so they never end the walk; otherwise it
    // stops when ALPHA probes would be in flight or the position exceeds K plus the probes running
    // and chosen: with none of either, positions 0 through K are eligible.
    if (running_probes_.size() + to_probe.size() >= ALPHA || position > K + running_probes_.size() + to_probe.size())
      break;
    if (is_own_id(peer)) continue;
    // The node's own external address and UDP port are skipped even when announced under another
    // id.
    if (protocol_.external_ip() && peer.address() == *protocol_.external_ip() &&
        peer.udp_port() == protocol_.udp_port())
      continue;
    // The probe budget spans the whole lookup and counts the peers already chosen in this round.
    if (probes_sent_ + to_probe.size() >= MAX_PROBES_PER_LOOKUP) break;
    to_probe.push_back(peer);
  }
  for (const auto& peer : to_probe) {
    probe(peer);
    started = true;
  }
  // With nothing started and nothing in flight, no answer can still add candidates, so the
  // subclass decides how the lookup ends.
  if (!started && running_probes_.empty()) search_exhausted();
}

void IterativeFinder::probe(const KademliaPeer& peer) {
  // Marking the peer contacted before sending keeps a round run meanwhile from probing it twice.
  contacted_.insert(peer);
  ++probes_sent_;
  const std::uint64_t id = next_probe_id_++;
  // The task holds a shared pointer, keeping the finder alive until the probe ends; the id lets
  // the task erase its own entry from running_probes_.
  running_probes_.emplace(id, tasks_.add(probe_task(shared_from_this(), peer, id)));
}

utils::Awaitable<void> IterativeFinder::probe_task(std::shared_ptr<IterativeFinder> self, KademliaPeer peer,
                                                   std::uint64_t probe_id) {
  // Never finish inside search_round(): it is walking the candidates.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  bool cancelled = false;
  try {
    std::unique_ptr<FindResponse> response = co_await self->send_probe(peer);
    if (self->running_) {
      // Close peers are added unforced, so peers known to be bad are not taken as candidates.
      for (const auto& close : response->get_close_kademlia_peers(peer)) self->add_active(close);
      self->check_result_ready(*response);
      VLOG_DEBUG(logger(), "probed {}: {} active, {} contacted, {} running", peer.to_string(), self->active_.size(),
                 self->contacted_.size(), self->running_probes_.size());
    }
  } catch (const TimeoutError&) {
    // Removal touches only active_: the peer stays in contacted_, so later responses naming it
    // cannot add it back.
    self->remove_active(peer);
  } catch (const RemoteException&) {
    self->remove_active(peer);
  } catch (const TransportNotConnected&) {
    // Without a transport no probe can succeed, so the whole lookup ends.
    self->shutdown("not connected");
  } catch (const error::ValueError& e) {
    VLOG_WARNING(logger(), "{}", e.what());
    self->remove_active(peer);
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) {
      cancelled = true;
    } else {
      VLOG_DEBUG(logger(), "probe of {} failed: {}", peer.to_string(), e.what());
      self->remove_active(peer);
    }
  }
  self->running_probes_.erase(probe_id);
  // A cancelled probe still erases its entry, then rethrows as operation_aborted and starts no new
  // round.
  if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
  // Each finished probe runs a round, which refills the probes in flight up to ALPHA or ends the
  // search.
  if (self->running_) self->search_round();
}

utils::Awaitable<std::optional<IterativeFinder::Batch>> IterativeFinder::next() {
  // Only one pull may wait at a time; a second concurrent next() throws instead of sharing the
  // queue.
  if (pulling_) throw error::RuntimeError("already running");
  if (finished_) co_return std::nullopt;
  pulling_ = true;
  // Keeps the finder alive for the pull even if the owner lets go meanwhile.
  const auto self = shared_from_this();
  if (!started_) {
    started_ = true;
    start();
    // The value finder can answer from the local data store; a non-empty local answer becomes the
    // first batch while the network walk, already posted by start(), proceeds.
    Batch initial = get_initial_result();
    if (!initial.empty()) {
      pulling_ = false;
      ++iteration_count_;
      co_return initial;
    }
  }
  try {
    while (iteration_queue_.empty()) {
      // Cleared before each wait so a set left from an earlier batch cannot wake the loop on an
      // empty queue.
      queue_ready_.clear();
      co_await queue_ready_.wait();
    }
  } catch (const std::exception& e) {
    pulling_ = false;
    // A cancelled pull stops the lookup, so no probes keep running for a consumer that left.
    if (utils::is_cancellation(e)) shutdown("cancelled");
    throw;
  }
  pulling_ = false;
  std::optional<Batch> batch = std::move(iteration_queue_.front());
  iteration_queue_.pop_front();
  // After the end marker finished_ is set, and later next() calls return nullopt at once.
  if (!batch || batch->empty()) {
    shutdown("no more results");
    finished_ = true;
    co_return std::nullopt;
  }
  ++iteration_count_;
  co_return batch;
}

void IterativeFinder::aclose() {
  if (running_) shutdown("aclose");
  finished_ = true;
}

void IterativeFinder::shutdown(const std::string& reason) {
  if (!running_) return;
  VLOG_DEBUG(logger(), "lookup {} ends ({}): {} active, {} contacted, {} produced, {} queued",
             utils::hex_encode(std::string_view(key_).substr(0, 4)), reason, active_.size(), contacted_.size(), iteration_count_,
             iteration_queue_.size());
  running_ = false;
  put_end();
  // Probes are moved out before cancelling, so each probe_task's later erase of its id finds
  // nothing and no round is started.
  auto probes = std::move(running_probes_);
  running_probes_.clear();
  for (auto& [id, task] : probes) task.cancel();
}

// ---------------------------------------------------------------------------------------------
// IterativeNodeFinder

utils::Awaitable<std::unique_ptr<FindResponse>> IterativeNodeFinder::send_probe(KademliaPeer peer) {
  std::vector<ContactTriple> triples = co_await protocol_.get_rpc_peer(peer).find_node(key_);
  co_return std::make_unique<FindNodeResponse>(key_, std::move(triples));
}

void IterativeNodeFinder::put_result(bool finish) {
  std::vector<KademliaPeer> batch;
  // active_ is sorted by distance already.
  for (const auto& [d, peer] : active_) {
    // Walks from the closest, skipping peers already yielded, the node's own id, and any whose
    // status is not known good; a batch holds at most max_results_.
    if (batch.size() >= max_results_) break;
    if (yielded_peers_.contains(peer) || is_own_id(peer)) continue;
    if (protocol_.peer_manager().peer_is_good(peer) != true) continue;
    batch.push_back(peer);
  }
  for (const auto& peer : batch) yielded_peers_.insert(peer);
  put_batch(std::move(batch));
  // finish queues the end marker right after, making this batch the last.
  if (finish) put_end();
}

void IterativeNodeFinder::check_result_ready(const FindResponse& response) {
  // Looking up our own id must converge rather than stop at the first mention of ourselves.
  if (response.found() && key_ != protocol_.node_id()) put_result(true);
}

// When candidates run out, the closest good peers found so far are yielded and the lookup ends.
void IterativeNodeFinder::search_exhausted() { put_result(true); }

// ---------------------------------------------------------------------------------------------
// IterativeValueFinder

IterativeFinder::Batch IterativeValueFinder::get_initial_result() {
  // has_peers_for_blob is true even when every entry has expired, so the batch may be empty;
  // blob_peers_ records what is yielded so probes do not yield it again.
  if (!protocol_.data_store().has_peers_for_blob(key_)) return {};
  Batch batch;
  for (const auto& peer : protocol_.data_store().get_peers_for_blob(key_))
    if (blob_peers_.insert(peer).second) batch.push_back(peer);
  return batch;
}

utils::Awaitable<std::unique_ptr<FindResponse>> IterativeValueFinder::send_probe(KademliaPeer peer) {
  // operator[] starts a responder not yet seen at page 0.
  const std::int64_t page = peer_pages_[peer];
  BDict answer = co_await protocol_.get_rpc_peer(peer).find_value(key_, page);
  auto response = std::make_unique<FindValueResponse>(key_, answer);
  if (response->found_compact_addresses.empty()) co_return response;

  // An honest page holds at most K holders; a longer one is taken in part, and its sender asked
  // no further pages.
  const std::size_t offered = response->found_compact_addresses.size();
  const bool oversized = offered > MAX_HOLDERS_PER_PAGE;
  if (oversized) {
    VLOG_WARNING(logger(), "misbehaving peer {}:{} returned {} peers for blob on one page", peer.address(),
                 peer.udp_port().value_or(0), offered);
    // Only the first MAX_HOLDERS_PER_PAGE entries are kept.
    response->found_compact_addresses.resize(MAX_HOLDERS_PER_PAGE);
  }

  std::vector<KademliaPeer> holders;
  try {
    for (const auto& compact : response->found_compact_addresses)
      holders.push_back(decode_tcp_peer_from_compact_address(compact));
  } catch (const error::ValueError&) {
    VLOG_WARNING(logger(), "misbehaving peer {}:{} returned invalid peer for blob", peer.address(),
                 peer.udp_port().value_or(0));
    // One undecodable holder discards the whole page and reports a failure against the responder;
    // the response's close triples are still returned and used.
    if (peer.udp_port()) protocol_.peer_manager().report_failure(peer.address(), *peer.udp_port());
    response->found_compact_addresses.clear();
    co_return response;
  }

  // One responder's share of the lookup is bounded too, however honest its pages look.
  auto& discovered = discovered_peers_[peer];
  std::vector<KademliaPeer> taken;
  bool duplicate = false;
  for (const auto& holder : holders) {
    if (discovered.size() >= MAX_HOLDERS_PER_RESPONDER) break;
    if (discovered.insert(holder).second)
      taken.push_back(holder);
    else
      duplicate = true;
  }
  if (duplicate)
    VLOG_WARNING(logger(), "misbehaving peer {}:{} returned duplicate peers for blob", peer.address(),
                 peer.udp_port().value_or(0));
  const bool spent = discovered.size() >= MAX_HOLDERS_PER_RESPONDER;
  if (spent)
    VLOG_DEBUG(logger(), "took {} peers for blob from {}:{}, asking it no further", discovered.size(), peer.address(),
               peer.udp_port().value_or(0));
  // A next page is asked only of a clean responder under its cap whose page held at least K
  // holders and is below both its stated page count and the page limit: with pages 2, page 1 leads
  // to page 2 and page 2 stops; the highest page ever asked is 63.
  if (!duplicate && !oversized && !spent && holders.size() >= K && page < response->pages &&
      page + 1 < MAX_PAGES_PER_RESPONDER) {
    // Ask the same responder for its next page in a later round.
    peer_pages_[peer] = page + 1;
    // Taking the peer out of contacted_ lets a later round pick it again for the new page if it is
    // still in active_, spending another probe from the lookup budget.
    uncontact(peer);
  }
  response->holders = std::move(taken);
  co_return response;
}

void IterativeValueFinder::check_result_ready(const FindResponse& response) {
  // The cast holds because this finder's send_probe only creates FindValueResponse.
  const auto& value = static_cast<const FindValueResponse&>(response);
  Batch batch;
  // Holders already yielded, including those from the local store, are filtered; put_batch drops
  // the batch if nothing new remains.
  for (const auto& holder : value.holders)
    if (blob_peers_.insert(holder).second) batch.push_back(holder);
  put_batch(std::move(batch));
}

}  // namespace vorn::dht::protocol
