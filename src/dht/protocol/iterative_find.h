#pragma once
// Iterative lookups: walk the DHT towards a key by asking ever closer nodes, at most ALPHA at a
// time. The node finder yields the good peers closest to a key; the value finder yields the
// holders that announced a blob, walking each responder's pages. Both are pulled batch by batch
// with next() and must be closed with aclose() (which cancels the probes still in flight).
// Made with std::make_shared only: probes keep the finder alive until they end. Loop-only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "dht/constants.h"
#include "dht/distance.h"
#include "dht/peer.h"
#include "dht/serialization/bencoding.h"
#include "dht/serialization/datagram.h"
#include "utils/async_fwd.h"
#include "utils/event.h"
#include "utils/task_group.h"

namespace vorn::dht::protocol {

class KademliaProtocol;

// Bounds on one lookup whatever the network answers: candidates kept, probes sent, pages asked
// of one responder, holders taken from one page (an honest node sends at most K) and from one
// responder. Every holder taken may cost a ping, so these bound what one responder can make us
// send.
inline constexpr std::size_t MAX_ACTIVE_FACTOR = 4;
inline constexpr std::size_t MAX_PROBES_PER_LOOKUP = 256;
inline constexpr std::int64_t MAX_PAGES_PER_RESPONDER = 64;
inline constexpr std::size_t MAX_HOLDERS_PER_PAGE = K;
inline constexpr std::size_t MAX_HOLDERS_PER_RESPONDER = 16 * K;

class FindResponse {
 public:
  virtual ~FindResponse() = default;
  virtual bool found() const = 0;
  virtual const std::vector<serialization::ContactTriple>& get_close_triples() const = 0;
  // The valid peers among the close triples; invalid ones are logged against the responder.
  std::vector<KademliaPeer> get_close_kademlia_peers(const KademliaPeer& responder) const;
};

class FindNodeResponse final : public FindResponse {
 public:
  FindNodeResponse(const std::string& key, std::vector<serialization::ContactTriple> triples);
  bool found() const override { return found_; }
  const std::vector<serialization::ContactTriple>& get_close_triples() const override { return triples_; }

 private:
  std::vector<serialization::ContactTriple> triples_;
  bool found_ = false;
};

class FindValueResponse final : public FindResponse {
 public:
  // error::ValueError for a map without a token or with malformed fields.
  FindValueResponse(const std::string& key, const serialization::BDict& response);
  bool found() const override { return !found_compact_addresses.empty(); }
  const std::vector<serialization::ContactTriple>& get_close_triples() const override { return close_triples; }

  std::string token;
  std::vector<serialization::ContactTriple> close_triples;
  std::vector<std::string> found_compact_addresses;
  std::int64_t pages = 0;
  // The holders decoded from found_compact_addresses by the value finder.
  std::vector<KademliaPeer> holders;
};

class IterativeFinder : public std::enable_shared_from_this<IterativeFinder> {
 public:
  using Batch = std::vector<KademliaPeer>;

  // error::ValueError("invalid key length: N") for a key of another size than HASH_LENGTH.
  IterativeFinder(KademliaProtocol& protocol, std::string key, std::size_t max_results,
                  std::vector<KademliaPeer> shortlist);
  IterativeFinder(const IterativeFinder&) = delete;
  IterativeFinder& operator=(const IterativeFinder&) = delete;
  virtual ~IterativeFinder();

  // Starts the lookup (first call) and waits for the next non-empty batch; nullopt ends the
  // sequence and shuts the finder down. error::RuntimeError("already running") while another pull
  // is waiting. Cancellable (shuts down).
  utils::Awaitable<std::optional<Batch>> next();
  // Shuts down if running: no further batches, probes cancelled.
  void aclose();

  const std::string& key() const noexcept { return key_; }
  std::size_t max_results() const noexcept { return max_results_; }
  bool running() const noexcept { return running_; }
  std::size_t iteration_count() const noexcept { return iteration_count_; }
  std::size_t probes_sent() const noexcept { return probes_sent_; }
  std::size_t running_probes() const noexcept { return running_probes_.size(); }
  // Candidates closest first.
  std::vector<KademliaPeer> active_peers() const;

 protected:
  virtual utils::Awaitable<std::unique_ptr<FindResponse>> send_probe(KademliaPeer peer) = 0;
  virtual void check_result_ready(const FindResponse& response) = 0;
  virtual void search_exhausted() { put_end(); }
  virtual Batch get_initial_result() { return {}; }

  void put_batch(Batch batch);
  void put_end();
  bool add_active(const KademliaPeer& peer, bool force = false);
  void remove_active(const KademliaPeer& peer);
  void uncontact(const KademliaPeer& peer) { contacted_.erase(peer); }
  bool is_own_id(const KademliaPeer& peer) const;

  KademliaProtocol& protocol_;
  const std::string key_;
  const Distance distance_;
  const std::size_t max_results_;
  std::vector<std::pair<Uint512, KademliaPeer>> active_;

 private:
  static utils::Awaitable<void> probe_task(std::shared_ptr<IterativeFinder> self, KademliaPeer peer,
                                           std::uint64_t probe_id);
  void start();
  void search_round();
  void probe(const KademliaPeer& peer);
  void shutdown(const std::string& reason);

  std::vector<KademliaPeer> bootstrap_;
  std::unordered_set<KademliaPeer, KademliaPeerHash> contacted_;
  std::map<std::uint64_t, utils::Task<void>> running_probes_;
  std::uint64_t next_probe_id_ = 0;
  std::size_t probes_sent_ = 0;
  std::deque<std::optional<Batch>> iteration_queue_;
  utils::Event queue_ready_;
  utils::TaskGroup tasks_;
  std::size_t iteration_count_ = 0;
  bool started_ = false;
  bool pulling_ = false;
  bool running_ = false;
  bool finished_ = false;
};

class IterativeNodeFinder final : public IterativeFinder {
 public:
  using IterativeFinder::IterativeFinder;

 protected:
  utils::Awaitable<std::unique_ptr<FindResponse>> send_probe(KademliaPeer peer) override;
  void check_result_ready(const FindResponse& response) override;
  void search_exhausted() override;

 private:
  void put_result(bool finish);
  std::unordered_set<KademliaPeer, KademliaPeerHash> yielded_peers_;
};

class IterativeValueFinder final : public IterativeFinder {
 public:
  using IterativeFinder::IterativeFinder;

 protected:
  utils::Awaitable<std::unique_ptr<FindResponse>> send_probe(KademliaPeer peer) override;
  void check_result_ready(const FindResponse& response) override;
  Batch get_initial_result() override;

 private:
  std::unordered_set<KademliaPeer, KademliaPeerHash> blob_peers_;
  std::unordered_map<KademliaPeer, std::int64_t, KademliaPeerHash> peer_pages_;
  std::unordered_map<KademliaPeer, std::unordered_set<KademliaPeer, KademliaPeerHash>, KademliaPeerHash>
      discovered_peers_;
};

}  // namespace vorn::dht::protocol
