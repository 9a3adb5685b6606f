/*
 * Downloads one blob from many peers. BlobDownloader owns a shared State whose download coroutine
 * runs passes: each pass gathers held connections and newly queued peers, sorts them by measured
 * throughput, and spawns attempts within per-peer and per-download limits. Each attempt runs
 * request_blob and records its outcome in State: a score on success, a ban and failure count on
 * peer failure, a held idle connection, or a local error that ends the blob's download. Between
 * passes the download sleeps on a timer that any attempt's end, or newly queued peers, cancels.
 * The free download_blob feeds a DHT search and fixed peers into the queue for a one-off download
 * under a timeout.
 */
#include "blob_exchange/downloader.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "dht/node.h"
#include "utils/exceptions.h"
#include "utils/net.h"
#include "utils/task_group.h"
#include "utils/timeout.h"
#include "utils/log.h"
#include "utils/shared_call.h"

namespace vorn::blob_exchange {

namespace asio = boost::asio;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob_exchange.downloader");
  return instance;
}

// One running attempt on a peer.
struct Attempt {
  // done is set once the attempt has finished, and cancel is emitted by close(). The blob hash
  // lets peer_free_for refuse a second attempt for the same blob on one peer.
  explicit Attempt(std::string hash) : blob_hash(std::move(hash)) {}
  std::string blob_hash;
  bool done = false;
  asio::cancellation_signal cancel;
};
using AttemptPtr = std::shared_ptr<Attempt>;

using DownloadKey = std::tuple<std::string, std::optional<std::int64_t>, int>;

// Caps both concurrent attempts per peer and idle connections held per peer.
constexpr std::size_t PER_PEER_EXCHANGES = 2;

struct HeldConnection {
  dht::KademliaPeer peer;
  ClientProtocolPtr protocol;
};

// The endpoint a blob client connects to; none for a record without a TCP port.
std::optional<PeerAddress> endpoint_of(const dht::KademliaPeer& peer) {
  // Records without a TCP port yield no endpoint and are skipped as candidates.
  if (!peer.tcp_port()) return std::nullopt;
  return PeerAddress{peer.address(), *peer.tcp_port()};
}

}  // namespace

// Attempts hold State by shared_ptr, so it outlives BlobDownloader while any attempt is still
// running.
struct BlobDownloader::State {
  State(blob::BlobManager& manager, std::shared_ptr<PeerQueue> queue, BlobDownloaderOptions opts, utils::Clock& c)
      : blob_manager(manager), peer_queue(std::move(queue)), options(opts), clock(c) {}

  blob::BlobManager& blob_manager;
  std::shared_ptr<PeerQueue> peer_queue;
  BlobDownloaderOptions options;
  utils::Clock& clock;
  std::multimap<PeerAddress, AttemptPtr> active_connections;
  // Idle connections that worked, at most PER_PEER_EXCHANGES a peer; one in use is taken out.
  std::multimap<PeerAddress, HeldConnection> connections;
  // scores hold the bytes per second of a peer's last successful exchange, or 1.0 when no bytes
  // were timed. ignored holds a banned peer's ban start on the monotonic clock. failures counts
  // consecutive failures and is reset on success.
  std::map<PeerAddress, double> scores;
  std::map<PeerAddress, double> ignored;
  std::map<PeerAddress, int> failures;
  std::set<PeerAddress> connection_failures;
  // A local error (the blob could not be stored) by blob hash: it ends that blob's download.
  std::map<std::string, std::exception_ptr> local_failures;
  // The timers of the downloads waiting between passes.
  std::set<std::shared_ptr<asio::steady_timer>> pass_timers;
  bool is_running = false;
  std::optional<utils::SharedCall<DownloadKey, VerifiedBlob>> shared;

  void lift_expired_bans() {
    const double now = clock.monotonic();
    for (auto it = ignored.begin(); it != ignored.end();) {
      // A ban lasts failures raised to BAN_FACTOR seconds, capped at MAX_BAN_SECONDS, counted from
      // when it began.
      const double ban = std::min(MAX_BAN_SECONDS, std::pow(static_cast<double>(failures[it->first]), BAN_FACTOR));
      if (now - it->second >= ban) {
        it = ignored.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A peer serves up to PER_PEER_EXCHANGES downloads of this downloader at once, each of
  // another blob, over connections of their own: the next blob arrives while the last is
  // being checked.
  bool peer_free_for(const PeerAddress& peer, const std::string& blob_hash) const {
    // Finished attempts do not count. With attempts for blobs X and Y running on a peer, Z is
    // refused because 2 are running, and X is refused as a duplicate.
    std::size_t running = 0;
    for (auto [it, end] = active_connections.equal_range(peer); it != end; ++it) {
      if (it->second->done) continue;
      if (it->second->blob_hash == blob_hash) return false;
      ++running;
    }
    return running < PER_PEER_EXCHANGES;
  }

  void hold(const PeerAddress& peer, HeldConnection held) {
    // Connections beyond the per-peer cap are closed rather than held.
    if (connections.count(peer) >= PER_PEER_EXCHANGES) {
      held.protocol->close();
      return;
    }
    connections.emplace(peer, std::move(held));
  }

  void cleanup() {
    // Bans are lifted only when nothing is running or held, and before finished attempts are
    // erased.
    if (active_connections.empty() && connections.empty()) lift_expired_bans();
    std::erase_if(active_connections, [](const auto& entry) { return entry.second->done; });
  }

  // failures survive close, so a peer's later bans keep growing.
  void close() {
    connection_failures.clear();
    local_failures.clear();
    scores.clear();
    ignored.clear();
    is_running = false;
    // Off the loop, Asio forwards a cancellation by posting a step that reads the attempt's
    // signal; the step posted here holds the attempts, so the signals outlive that step even
    // when the downloader goes first. An attempt that has ended is left alone.
    std::vector<AttemptPtr> attempts;
    for (auto& [peer, attempt] : active_connections) attempts.push_back(attempt);
    asio::dispatch(blob_manager.executors().loop, [attempts = std::move(attempts)] {
      for (const auto& attempt : attempts) {
        if (!attempt->done) attempt->cancel.emit(asio::cancellation_type::terminal);
      }
    });
    for (auto& [peer, held] : connections) held.protocol->close();
    connections.clear();
  }

  // `peer` is the record's endpoint when the attempt started (a record's TCP port may change).
  static Awaitable<void> attempt(std::shared_ptr<State> state, blob::BlobPtr blob, dht::KademliaPeer kademlia_peer,
                                 PeerAddress peer, AttemptPtr running, int connection_id) {
    try {
      // A blob whose bytes are already verified needs no exchange, and the attempt just ends.
      if (!blob->has_verified_bytes()) {
        ClientProtocolPtr held;
        // Taking the held connection out of the map keeps any other attempt from using it at the
        // same time.
        if (auto found = state->connections.find(peer); found != state->connections.end()) {
          held = found->second.protocol;
          state->connections.erase(found);
        }
        const double started = state->clock.monotonic();
        const RequestBlobOptions request_options{state->options.peer_connect_timeout,
                                                 state->options.blob_download_timeout};
        auto* stats = &state->blob_manager.connection_manager();
        const auto result = co_await request_blob(blob, peer, request_options, held, connection_id, stats);
        const double elapsed = state->clock.monotonic() - started;
        if (result.cut_short) {
          // Our side ended it: the peer keeps its record, and its connection when still clean.
          if (result.protocol) state->hold(peer, HeldConnection{kademlia_peer, result.protocol});
        } else if (!result.protocol) {
          if (result.bytes_received == 0) state->connection_failures.insert(peer);
          // A ban starts only when none is running, so overlapping failures neither restart it nor
          // count twice.
          if (!state->ignored.contains(peer)) {
            state->ignored[peer] = state->clock.monotonic();
            ++state->failures[peer];
          }
          // A failed exchange closed its connection: holding it would only fail again.
          state->connections.erase(peer);
        } else {
          // 2,000,000 bytes in 4 s scores 500,000. A probe or an untimed exchange scores 1.0.
          state->failures[peer] = 0;
          state->hold(peer, HeldConnection{kademlia_peer, result.protocol});
          state->scores[peer] =
              result.bytes_received > 0 && elapsed > 0 ? static_cast<double>(result.bytes_received) / elapsed : 1.0;
        }
      }
    } catch (...) {
      // Cancelled by close() or by the end of the download: nothing to record. Anything else
      // is our own failure, and no other peer would do better.
      if (!utils::is_cancellation(std::current_exception())) {
        VLOG_WARNING(logger(), "downloading {} failed here: {}", blob->blob_hash(),
                     utils::describe(std::current_exception()));
        // The download loop rethrows this error on its next pass.
        state->local_failures.emplace(blob->blob_hash(), std::current_exception());
      }
    }
    running->done = true;
    // Every waiting download takes a pass: the peer is free again, or the blob may be in.
    for (const auto& timer : state->pass_timers) timer->cancel();
  }

  // `stop_watch` lives as long as the coroutine bound to it.
  static Awaitable<void> wake_on_arrival(std::shared_ptr<PeerQueue> queue, std::shared_ptr<asio::steady_timer> wake,
                                         std::shared_ptr<asio::cancellation_signal> stop_watch) {
    // Completes only once newly found peers arrive. Cancelling the timer ends the download's wait
    // early.
    co_await queue->arrived().wait();
    wake->cancel();
  }

  static Awaitable<VerifiedBlob> download(std::shared_ptr<State> state, DownloadKey key) {
    auto blob = state->blob_manager.get_blob(std::get<0>(key), std::get<1>(key));
    // Already verified bytes return at once, without registering a timer or changing is_running.
    if (blob->has_verified_bytes()) co_return VerifiedBlob{blob, blob->bytes_in_hand()};
    const int connection_id = std::get<2>(key);
    auto executor = co_await asio::this_coro::executor;
    auto wake = std::make_shared<asio::steady_timer>(executor);
    // Registered so that every attempt's end can cancel this download's wait.
    state->pass_timers.insert(wake);
    state->is_running = true;
    std::exception_ptr failure;
    try {
      while (!blob->has_verified_bytes() && state->is_running) {
        // The error is consumed and rethrown here, so it ends only this blob's download.
        if (auto local = state->local_failures.find(blob->blob_hash()); local != state->local_failures.end()) {
          auto error = local->second;
          state->local_failures.erase(local);
          std::rethrow_exception(error);
        }
        // Held connections first in line, then every peer found since the last pass.
        std::vector<dht::KademliaPeer> candidates;
        std::set<PeerAddress> seen;
        for (const auto& [peer, held] : state->connections) {
          if (seen.insert(peer).second) candidates.push_back(held.peer);
        }
        for (auto& batch : state->peer_queue->take_all()) {
          for (auto& peer : batch) {
            auto endpoint = endpoint_of(peer);
            if (endpoint && seen.insert(*endpoint).second) candidates.push_back(std::move(peer));
          }
        }
        // Unscored peers score 0. stable_sort keeps ties in gathering order, so held connections
        // come before new peers of equal score.
        auto score = [&](const dht::KademliaPeer& peer) {
          auto found = state->scores.find(*endpoint_of(peer));
          return found == state->scores.end() ? 0.0 : found->second;
        };
        std::stable_sort(candidates.begin(), candidates.end(),
                         [&](const dht::KademliaPeer& a, const dht::KademliaPeer& b) { return score(a) > score(b); });
        for (const auto& kademlia_peer : candidates) {
          const PeerAddress peer = *endpoint_of(kademlia_peer);
          if (state->ignored.contains(peer)) continue;
          if (!state->peer_free_for(peer, blob->blob_hash())) continue;
          // With no held connections the limit is 10 times the option, so a maximum of 2 allows 20
          // attempts. running counts unfinished attempts for every blob of this downloader, and
          // break stops spawning for this pass.
          const std::size_t limit = state->connections.empty() ? 10 * state->options.max_connections_per_download
                                                               : state->options.max_connections_per_download;
          std::size_t running = 0;
          for (const auto& [p, a] : state->active_connections) running += a->done ? 0 : 1;
          if (running >= limit || blob->get_is_verified() || !blob->is_writeable()) break;
          auto attempt_state = std::make_shared<Attempt>(blob->blob_hash());
          state->active_connections.emplace(peer, attempt_state);
          // The completion handler discards the exception because attempt catches its own errors.
          // The slot ties the coroutine to the Attempt's cancel signal.
          auto token = asio::bind_cancellation_slot(attempt_state->cancel.slot(), [attempt_state](std::exception_ptr) {});
          asio::co_spawn(executor, attempt(state, blob, kademlia_peer, peer, attempt_state, connection_id), token);
        }
        // The next pass sees the same peers again.
        if (!candidates.empty()) state->peer_queue->put_back(std::move(candidates));
        bool ended = false;
        // An attempt that finished but is not yet cleaned up skips the wait, so the next pass
        // starts at once.
        for (const auto& [p, a] : state->active_connections) ended = ended || a->done;
        if (!ended && !blob->has_verified_bytes() && !state->peer_queue->arrived().is_set()) {
          wake->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
              std::chrono::duration<double>(state->options.pass_interval)));
          // Newly found peers end the wait too: a download starts as soon as its first peers turn up.
          auto stop_watch = std::make_shared<asio::cancellation_signal>();
          auto watch_token = asio::bind_cancellation_slot(stop_watch->slot(), [](std::exception_ptr) {});
          asio::co_spawn(executor, wake_on_arrival(state->peer_queue, wake, stop_watch), watch_token);
          boost::system::error_code ec;
          co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
          // Stops the watcher so it does not outlive this pass's wait.
          stop_watch->emit(asio::cancellation_type::terminal);
          // Any attempt's end cancels the timer; only the caller's cancellation ends the download.
          auto cs = co_await asio::this_coro::cancellation_state;
          // A cancel from an attempt also yields operation_aborted, so only the coroutine's own
          // cancellation state decides whether to throw.
          if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
        }
        state->cleanup();
      }
    } catch (...) {
      failure = std::current_exception();
    }
    // Whatever the outcome, the remaining writers go with the download.
    state->local_failures.erase(blob->blob_hash());
    // Closing the blob settles any remaining writers as cancelled, which cuts short the attempts
    // still running for it.
    blob->close();
    state->cleanup();
    state->pass_timers.erase(wake);
    if (failure) std::rethrow_exception(failure);
    co_return VerifiedBlob{blob, blob->bytes_in_hand()};
  }
};

BlobDownloader::BlobDownloader(blob::BlobManager& blob_manager, std::shared_ptr<PeerQueue> peer_queue,
                               BlobDownloaderOptions options, utils::Clock& clock)
    : state_(std::make_shared<State>(blob_manager, std::move(peer_queue), options, clock)) {
  std::weak_ptr<State> weak = state_;
  // Weak, because this callable is stored inside State and a strong pointer would keep State alive
  // forever. Once State is gone, a call fails as cancelled.
  state_->shared.emplace([weak](DownloadKey key) -> Awaitable<VerifiedBlob> {
    auto state = weak.lock();
    if (!state) throw boost::system::system_error(asio::error::operation_aborted);
    return State::download(std::move(state), std::move(key));
  });
}

BlobDownloader::~BlobDownloader() { state_->close(); }

Awaitable<blob::BlobPtr> BlobDownloader::download_blob(std::string blob_hash, std::optional<std::int64_t> length,
                                                       int connection_id) {
  auto got = co_await fetch_blob(std::move(blob_hash), length, connection_id);
  // fetch_blob returns once the bytes are verified. This waits until they are stored too, unless
  // the blob already counts as verified.
  if (got.bytes && !got.blob->get_is_verified()) co_await got.blob->wait_stored();
  co_return got.blob;
}

Awaitable<VerifiedBlob> BlobDownloader::fetch_blob(std::string blob_hash, std::optional<std::int64_t> length,
                                                   int connection_id) {
  auto shared = *state_->shared;
  DownloadKey key{std::move(blob_hash), length, connection_id};
  auto got = co_await shared(std::move(key));
  co_return got;
}

void BlobDownloader::close() { state_->close(); }
void BlobDownloader::lift_expired_bans() { state_->lift_expired_bans(); }
const std::map<PeerAddress, double>& BlobDownloader::scores() const { return state_->scores; }
const std::map<PeerAddress, double>& BlobDownloader::ignored() const { return state_->ignored; }
const std::map<PeerAddress, int>& BlobDownloader::failures() const { return state_->failures; }
const std::set<PeerAddress>& BlobDownloader::connection_failures() const { return state_->connection_failures; }
std::size_t BlobDownloader::held_connections() const { return state_->connections.size(); }

BlobDownloaderOptions downloader_options(const conf::Config& config) {
  BlobDownloaderOptions options;
  // Configured values below 1 become 1.
  options.max_connections_per_download =
      static_cast<std::size_t>(std::max<std::int64_t>(1, config.max_connections_per_download()));
  options.peer_connect_timeout = config.peer_connect_timeout();
  options.blob_download_timeout = config.blob_download_timeout();
  return options;
}

Awaitable<std::vector<dht::KademliaPeer>> resolve_fixed_peers(std::vector<std::pair<std::string, std::uint16_t>> hosts) {
  std::vector<dht::KademliaPeer> peers;
  for (auto& [host, port] : hosts) {
    try {
      // A host that cannot be resolved is logged and left out, while cancellation propagates. Each
      // peer is built from the resolved address and the TCP port only.
      std::string address = co_await utils::resolve_host(host, port, "tcp");
      peers.push_back(dht::make_kademlia_peer(std::nullopt, std::move(address), std::nullopt, port, true));
    } catch (const std::exception& e) {
      if (utils::is_cancellation(e)) throw;
      VLOG_WARNING(logger(), "fixed peer {}:{} left out: {}", host, port, e.what());
    }
  }
  co_return peers;
}

namespace {

Awaitable<void> put_fixed_peers_later(std::vector<conf::Server> hosts, double delay, utils::Clock& clock,
                                      std::shared_ptr<PeerQueue> queue) {
  // Resolves first, then waits the configured delay, and queues the peers only if any resolved.
  std::vector<dht::KademliaPeer> peers = co_await resolve_fixed_peers(std::move(hosts));
  co_await clock.sleep(delay);
  if (!peers.empty()) queue->put(std::move(peers));
}

}  // namespace

Awaitable<blob::BlobPtr> download_blob(const conf::Config& config, blob::BlobManager& blob_manager, dht::Node* node,
                                       std::string blob_hash, std::optional<double> timeout, utils::Clock& clock) {
  auto peer_queue = std::make_shared<PeerQueue>();
  auto search_queue = std::make_shared<dht::SearchQueue>();
  search_queue->put(blob_hash);
  std::optional<utils::Task<void>> search;
  // Without a node, only fixed peers can supply the download.
  if (node) search = node->accumulate_peers(search_queue, peer_queue).second;
  utils::TaskGroup fixed_peers(blob_manager.executors().loop);
  if (auto hosts = config.fixed_peers(); !hosts.empty())
    fixed_peers.spawn(put_fixed_peers_later(std::move(hosts), config.fixed_peer_delay(), clock, peer_queue));
  BlobDownloader downloader(blob_manager, peer_queue, downloader_options(config), clock);
  std::exception_ptr failure;
  blob::BlobPtr blob;
  try {
    auto download = downloader.download_blob(blob_hash);
    // The timeout defaults to the configured blob download timeout.
    blob = co_await utils::with_timeout(std::move(download), clock, timeout.value_or(config.blob_download_timeout()),
                                        "timed out downloading blob " + blob_hash);
  } catch (...) {
    failure = std::current_exception();
  }
  // The search and the downloader are stopped on success and failure alike, before any error is
  // rethrown.
  if (search) search->cancel();
  downloader.close();
  if (failure) std::rethrow_exception(failure);
  co_return blob;
}

}  // namespace vorn::blob_exchange
