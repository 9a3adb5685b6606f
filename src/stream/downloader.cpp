/*
 * Drives the download of one stream and the background hosting of announced streams.
 * StreamDownloader keeps everything in a shared State, so coroutines holding a shared_ptr to it
 * keep it alive past the downloader itself. start feeds one peer queue from the DHT search, the
 * tracker and the delayed fixed peers, then fetches and parses the sd blob; the read methods then
 * fetch, verify and decrypt content entries on demand. BackgroundDownloader fetches every content
 * blob of a stream without decrypting it, and BackgroundDownloadLoop runs at most one such
 * download at a time, backing off exponentially after each failure.
 */
#include "stream/downloader.h"

#include <algorithm>
#include <bit>
#include <exception>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "dht/node.h"
#include "error/errors.h"
#include "storage/storage.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/shared_call.h"
#include "utils/timeout.h"

namespace vorn::stream {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.stream.downloader");
  return instance;
}

[[noreturn]] void throw_cancelled() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// Turns the hex sd hash into its raw bytes, the form the tracker search takes.
std::string raw_hash(const std::string& hex) {
  const auto bytes = utils::hex_decode(hex);
  return std::string(bytes.begin(), bytes.end());
}

bool dht_skipped(const conf::Config& config) {
  const auto skipped = config.components_to_skip();
  return std::find(skipped.begin(), skipped.end(), "dht") != skipped.end();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StreamDownloader

struct StreamDownloader::State {
  State(const conf::Config& c, blob::BlobManager& manager, storage::SQLiteStorage& db, std::string hash,
        std::optional<StreamDescriptor> given, utils::Clock& clk, TrackerPeerSource* trackers)
      : config(c),
        blob_manager(manager),
        storage(db),
        sd_hash(std::move(hash)),
        descriptor(std::move(given)),
        clock(clk),
        tracker(trackers),
        peer_queue(std::make_shared<dht::PeerQueue>()),
        search_queue(std::make_shared<dht::SearchQueue>()),
        blob_downloader(manager, peer_queue, blob_exchange::downloader_options(c), clk),
        fixed_peers_task(manager.executors().loop) {}

  const conf::Config& config;
  blob::BlobManager& blob_manager;
  storage::SQLiteStorage& storage;
  std::string sd_hash;
  std::optional<StreamDescriptor> descriptor;
  utils::Clock& clock;
  TrackerPeerSource* tracker;
  std::shared_ptr<dht::PeerQueue> peer_queue;
  std::shared_ptr<dht::SearchQueue> search_queue;
  blob_exchange::BlobDownloader blob_downloader;
  dht::Node* node = nullptr;
  std::optional<utils::Task<void>> accumulate_task;
  utils::TaskGroup fixed_peers_task;
  std::optional<double> fixed_peers_delay;
  bool added_fixed_peers = false;
  std::optional<double> time_to_descriptor;
  std::optional<double> time_to_first_bytes;
  // Collapses concurrent cached reads of one blob hash into one read; built in the constructor
  // around a weak pointer to this State.
  std::optional<utils::SharedCall<std::string, std::shared_ptr<const blob::Bytes>>> shared_reads;

  void add_fixed_peers(std::shared_ptr<State> self) {
    auto hosts = config.fixed_peers();
    if (hosts.empty()) return;
    // Fixed peers are held back by fixed_peer_delay only when the DHT is in use and its routing
    // table already knows peers; otherwise they are queued at once (delay 0).
    const bool dht_expected = !dht_skipped(config) && node && !node->protocol().routing_table().get_peers().empty();
    fixed_peers_delay = dht_expected ? config.fixed_peer_delay() : 0.0;
    fixed_peers_task.spawn(put_fixed_peers(std::move(self), std::move(hosts), *fixed_peers_delay));
  }

  static Awaitable<void> put_fixed_peers(std::shared_ptr<State> self, std::vector<conf::Server> hosts, double delay) {
    std::vector<dht::KademliaPeer> peers = co_await blob_exchange::resolve_fixed_peers(std::move(hosts));
    co_await self->clock.sleep(delay);
    if (!peers.empty()) self->peer_queue->put(std::move(peers));
    // Set after the delay even when no host resolved, so it means the fixed-peer step has
    // finished, not that peers were added.
    self->added_fixed_peers = true;
  }

  Awaitable<void> load_descriptor(int connection_id) {
    auto sd_blob = blob_manager.get_blob(sd_hash);
    // A locally verified sd blob needs no download, and time_to_descriptor then stays unset.
    if (!sd_blob->get_is_verified()) {
      const double started = clock.monotonic();
      try {
        auto download = blob_downloader.download_blob(sd_hash, std::nullopt, connection_id);
        sd_blob = co_await utils::with_timeout(std::move(download), clock, config.blob_download_timeout());
      } catch (const error::TimeoutError&) {
        // A timeout on the sd blob becomes DownloadSDTimeoutError carrying its hash.
        throw error::DownloadSDTimeoutError(sd_hash);
      }
      if (!sd_blob->get_is_verified()) throw_cancelled();  // stopped meanwhile
      VLOG_INFO(logger(), "downloaded sd blob {}", sd_hash);
      time_to_descriptor = clock.monotonic() - started;
    }
    StreamDescriptor parsed =
        co_await from_stream_descriptor_blob(blob_manager.executors(), blob_manager.blob_dir(), sd_blob);
    descriptor.emplace(std::move(parsed));
    VLOG_INFO(logger(), "loaded stream manifest {}", sd_hash);
  }

  // Resolves the caller's entry to the descriptor's own entry with the same hash, so length and iv
  // come from the descriptor. Throws ValueError when no descriptor is loaded, the entry has no
  // hash, or the hash is not listed.
  const blob::BlobInfo& content_entry(const blob::BlobInfo& entry) const {
    if (descriptor && entry.blob_hash) {
      const auto& blobs = descriptor->blobs();
      for (const auto& known : blobs) {
        if (known.blob_hash && *known.blob_hash == *entry.blob_hash) return known;
      }
    }
    throw error::ValueError("blob " + entry.blob_hash.value_or("None") + " is not part of stream with sd hash " +
                            sd_hash);
  }

  // The blob's verified bytes, in hand while they are being stored.
  static Awaitable<blob_exchange::VerifiedBlob> fetch_stream_blob(std::shared_ptr<State> state, blob::BlobInfo entry,
                                                                  int connection_id) {
    const blob::BlobInfo& known = state->content_entry(entry);
    const std::string blob_hash = *known.blob_hash;
    auto download = state->blob_downloader.fetch_blob(blob_hash, known.length, connection_id);
    // Content blobs get ten times the timeout the sd blob gets.
    auto got = co_await utils::with_timeout(std::move(download), state->clock,
                                            10 * state->config.blob_download_timeout(),
                                            "timed out downloading blob " + blob_hash);
    if (!got.blob->has_verified_bytes()) throw_cancelled();  // stopped meanwhile
    co_return got;
  }

  static Awaitable<blob::BlobPtr> download_stream_blob(std::shared_ptr<State> state, blob::BlobInfo entry,
                                                       int connection_id) {
    auto got = co_await fetch_stream_blob(std::move(state), std::move(entry), connection_id);
    // The verified bytes can be in hand before the store finishes; waiting here returns a blob
    // that is stored.
    if (!got.blob->get_is_verified()) co_await got.blob->wait_stored();
    co_return got.blob;
  }

  static Awaitable<blob::Bytes> decrypt_blob(std::shared_ptr<State> state, blob::BlobInfo entry, blob::BlobPtr blob,
                                             blob::SharedBytes bytes = nullptr) {
    if (!state->descriptor) throw error::RuntimeError("the stream descriptor is not loaded");
    const auto key = utils::hex_decode(state->descriptor->key());
    // The iv comes from the entry passed in; bytes, when given, are decrypted as held instead of
    // being read back from the blob.
    const auto iv = utils::hex_decode(entry.iv);
    blob::Bytes plain = co_await blob->decrypt(blob::Bytes(key.begin(), key.end()), blob::Bytes(iv.begin(), iv.end()),
                                               std::move(bytes));
    co_return plain;
  }

  static Awaitable<blob::Bytes> read_blob(std::shared_ptr<State> state, blob::BlobInfo entry, int connection_id) {
    std::optional<double> started;
    // Only reads started while no first-bytes time exists are timed, and the first of them to
    // finish sets it. Two concurrent reads from t = 0 finishing at 3 s and 5 s give 3.
    if (!state->time_to_first_bytes) started = state->clock.monotonic();
    auto got = co_await fetch_stream_blob(state, entry, connection_id);
    blob::Bytes plain = co_await decrypt_blob(state, std::move(entry), std::move(got.blob), std::move(got.bytes));
    if (started && !state->time_to_first_bytes) state->time_to_first_bytes = state->clock.monotonic() - *started;
    co_return plain;
  }

  // One streaming read whose plaintext goes into the blob manager's decrypted-blob cache.
  static Awaitable<std::shared_ptr<const blob::Bytes>> read_into_cache(std::weak_ptr<State> weak,
                                                                        std::string blob_hash) {
    // The weak pointer keeps the shared call that State owns from holding State alive; a State
    // already gone reads as a cancellation.
    auto state = weak.lock();
    if (!state) throw_cancelled();
    // Only the hash is given, so the descriptor's entry supplies the iv and length.
    blob::BlobInfo entry = state->content_entry(blob::BlobInfo{blob_hash});
    blob::Bytes plain = co_await read_blob(state, std::move(entry), CONNECTION_STREAMING);
    auto shared = std::make_shared<const blob::Bytes>(std::move(plain));
    // The plaintext is cached only when the blob manager has a cache; it is returned either way.
    if (auto* cache = state->blob_manager.decrypted_blob_lru_cache()) cache->set(blob_hash, shared);
    co_return shared;
  }

  void stop() {
    // Reset after cancelling so a later start begins with no accumulate task.
    if (accumulate_task) accumulate_task->cancel();
    accumulate_task.reset();
    fixed_peers_task.cancel();
    blob_downloader.close();
  }
};

StreamDownloader::StreamDownloader(const conf::Config& config, blob::BlobManager& blob_manager,
                                   storage::SQLiteStorage& storage, std::string sd_hash,
                                   std::optional<StreamDescriptor> descriptor, utils::Clock& clock,
                                   TrackerPeerSource* tracker)
    : state_(std::make_shared<State>(config, blob_manager, storage, std::move(sd_hash), std::move(descriptor), clock,
                                     tracker)) {
  std::weak_ptr<State> weak = state_;
  state_->shared_reads.emplace([weak](std::string blob_hash) -> Awaitable<std::shared_ptr<const blob::Bytes>> {
    return State::read_into_cache(weak, std::move(blob_hash));
  });
}

// Cancels the peer tasks and closes the blob downloader even though coroutines may still hold the
// State.
StreamDownloader::~StreamDownloader() { state_->stop(); }

Awaitable<void> StreamDownloader::start(dht::Node* node, int connection_id, bool save_stream) {
  auto state = state_;
  if (node) state->node = node;
  if (state->node) {
    // A repeated start cancels the previous peer accumulation before starting the next, so only
    // one runs.
    if (state->accumulate_task) state->accumulate_task->cancel();
    auto accumulating = state->node->accumulate_peers(state->search_queue, state->peer_queue);
    state->accumulate_task = std::move(accumulating.second);
  }
  // Peer sources start before the sd blob is requested so its download has peers to draw on.
  state->add_fixed_peers(state);
  if (state->tracker) state->tracker->search(raw_hash(state->sd_hash), state->peer_queue);
  state->search_queue->put(state->sd_hash);
  VLOG_INFO(logger(), "searching for peers for stream {}", state->sd_hash);
  // A descriptor given to the constructor skips the sd blob entirely.
  if (!state->descriptor) co_await state->load_descriptor(connection_id);
  if (save_stream) {
    const bool known = co_await state->storage.stream_exists(state->sd_hash);
    if (!known) {
      // The stream is recorded only when storage does not have it yet; the sd blob's size is the
      // descriptor's length.
      auto sd_blob = state->blob_manager.get_blob(state->sd_hash, static_cast<std::int64_t>(state->descriptor->length()));
      storage::BlobRecord record{state->sd_hash, static_cast<std::int64_t>(state->descriptor->length()),
                                 sd_blob->added_on(), sd_blob->is_mine()};
      co_await state->storage.store_stream(std::move(record), *state->descriptor);
    }
  }
}

Awaitable<blob::BlobPtr> StreamDownloader::download_stream_blob(blob::BlobInfo entry, int connection_id) {
  return State::download_stream_blob(state_, std::move(entry), connection_id);
}

Awaitable<blob::Bytes> StreamDownloader::read_blob(blob::BlobInfo entry, int connection_id) {
  return State::read_blob(state_, std::move(entry), connection_id);
}

Awaitable<blob::Bytes> StreamDownloader::decrypt_blob(blob::BlobInfo entry, blob::BlobPtr blob) {
  return State::decrypt_blob(state_, std::move(entry), std::move(blob));
}

Awaitable<std::shared_ptr<const blob::Bytes>> StreamDownloader::cached_read_blob(blob::BlobInfo entry) {
  auto state = state_;
  auto* cache = state->blob_manager.decrypted_blob_lru_cache();
  // Without a cache each call reads on its own and nothing is shared.
  if (!cache) {
    blob::Bytes plain = co_await State::read_blob(state, std::move(entry), CONNECTION_STREAMING);
    co_return std::make_shared<const blob::Bytes>(std::move(plain));
  }
  // The descriptor's hash is the cache key; a foreign entry throws ValueError before the cache is
  // consulted.
  const std::string blob_hash = *state->content_entry(entry).blob_hash;
  if (auto hit = cache->get(blob_hash)) co_return *hit;
  auto shared = *state->shared_reads;
  auto plain = co_await shared(blob_hash);
  co_return plain;
}

void StreamDownloader::stop() { state_->stop(); }

const std::string& StreamDownloader::sd_hash() const noexcept { return state_->sd_hash; }
const std::optional<StreamDescriptor>& StreamDownloader::descriptor() const noexcept { return state_->descriptor; }
std::optional<double> StreamDownloader::time_to_descriptor() const noexcept { return state_->time_to_descriptor; }
std::optional<double> StreamDownloader::time_to_first_bytes() const noexcept { return state_->time_to_first_bytes; }
std::optional<double> StreamDownloader::fixed_peers_delay() const noexcept { return state_->fixed_peers_delay; }
bool StreamDownloader::added_fixed_peers() const noexcept { return state_->added_fixed_peers; }
const std::shared_ptr<dht::PeerQueue>& StreamDownloader::peer_queue() const noexcept { return state_->peer_queue; }
blob_exchange::BlobDownloader& StreamDownloader::blob_downloader() noexcept { return state_->blob_downloader; }

// ---------------------------------------------------------------------------------------------
// Background downloads

BackgroundDownloader::BackgroundDownloader(const conf::Config& config, blob::BlobManager& blob_manager,
                                           storage::SQLiteStorage& storage, dht::Node* node,
                                           FreeSpace free_network_space_mb, utils::Clock& clock)
    : config_(config),
      blob_manager_(blob_manager),
      storage_(storage),
      node_(node),
      free_network_space_mb_(std::move(free_network_space_mb)),
      clock_(clock) {}

bool BackgroundDownloader::can_run() const { return config_.save_blobs(); }

Awaitable<bool> BackgroundDownloader::download_blobs(std::string sd_hash) {
  StreamDownloader downloader(config_, blob_manager_, storage_, sd_hash, std::nullopt, clock_);
  std::exception_ptr failure;
  bool fetched = true;
  try {
    // Peers are sought but the stream is not recorded in storage.
    co_await downloader.start(node_, CONNECTION_PLAIN, false);
    const auto& blobs = downloader.descriptor()->blobs();
    for (const auto& entry : blobs) {
      if (!entry.blob_hash) continue;  // the terminator
      // A descriptor may list thousands of blobs: the space is checked again before each one.
      const std::int64_t free_mb = co_await free_network_space_mb_();
      if (free_mb <= MIN_FREE_NETWORK_MB) {
        VLOG_INFO(logger(), "network storage full, background download of {} stops", sd_hash);
        // Running out of space ends the loop but leaves fetched true.
        break;
      }
      co_await downloader.download_stream_blob(entry);
    }
  } catch (const error::ValueError& e) {
    VLOG_INFO(logger(), "background download of {} ends: {}", sd_hash, e.what());
    fetched = false;
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) {
      // The cancellation is kept and rethrown only after stop, so the stream downloader is stopped
      // on every path caught here.
      failure = std::current_exception();
    } else {
      VLOG_ERROR(logger(), "Unexpected download error on background downloader: {}", e.what());
      fetched = false;
    }
  }
  downloader.stop();
  if (failure) std::rethrow_exception(failure);
  co_return fetched;
}

std::size_t prefix_colliding_bits(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i] ^ b[i]);
    // x holds the differing bits of the first unequal byte, and its leading zeros are bits still
    // shared: 0x12 against 0x13 gives x = 0x01, so i * 8 + 7. Only the common length is compared;
    // equal prefixes give n * 8.
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return n * 8;
}

std::optional<std::string> pick_background_download(const std::vector<std::string>& announced_keys,
                                                    const std::string& node_id,
                                                    const std::function<bool(const std::string&)>& skip) {
  for (const auto& key : announced_keys) {
    const std::string hex = utils::hex_encode(key);
    if (skip(hex)) continue;
    // Keys are raw bytes, hex-encoded for skip and the result; the first key in vector order that
    // agrees with the node id in at least 8 leading bits wins.
    if (prefix_colliding_bits(key, node_id) >= MIN_PREFIX_COLLIDING_BITS) return hex;
  }
  return std::nullopt;
}

BackgroundDownloadLoop::BackgroundDownloadLoop(const boost::asio::any_io_executor& executor,
                                               BackgroundDownloader& downloader, dht::Node& node,
                                               const blob::BlobManager& blob_manager,
                                               BackgroundDownloader::FreeSpace free_network_space_mb,
                                               utils::Clock& clock)
    : downloader_(downloader),
      node_(node),
      blob_manager_(blob_manager),
      free_network_space_mb_(std::move(free_network_space_mb)),
      clock_(clock),
      loop_task_(executor),
      running_(executor) {}

BackgroundDownloadLoop::~BackgroundDownloadLoop() { stop(); }

void BackgroundDownloadLoop::start() { loop_task_.spawn(loop(this)); }

void BackgroundDownloadLoop::stop() {
  loop_task_.cancel();
  running_.cancel();
}

bool BackgroundDownloadLoop::backing_off(const std::string& sd_hash) const {
  // An entry outlives its back-off: once retry_at has passed the hash can be picked again, and a
  // further failure still doubles the delay.
  auto found = failures_.find(sd_hash);
  return found != failures_.end() && clock_.monotonic() < found->second.retry_at;
}

Awaitable<std::optional<std::string>> BackgroundDownloadLoop::step() {
  if (!downloader_.can_run()) {
    // Logged once for each stretch of save_blobs being off; the flag resets when downloads can run
    // again.
    if (!said_not_saving_) VLOG_INFO(logger(), "blobs are not saved (save_blobs off): no background downloads");
    said_not_saving_ = true;
    co_return std::nullopt;
  }
  said_not_saving_ = false;
  const std::int64_t free_mb = co_await free_network_space_mb_();
  // Free space is asked for even while a download runs; either condition makes this round pick
  // nothing.
  if (!running_.empty() || free_mb <= BackgroundDownloader::MIN_FREE_NETWORK_MB) co_return std::nullopt;
  const auto& completed = blob_manager_.completed_blob_hashes();
  // Streams already complete here or still in back-off are passed over.
  const auto skip = [&](const std::string& hex) { return completed.contains(hex) || backing_off(hex); };
  auto picked = pick_background_download(node_.stored_blob_hashes(), node_.protocol().node_id(), skip);
  // The download runs in running_ while step returns at once with the picked hash.
  if (picked) running_.spawn(run_download(this, *picked));
  co_return picked;
}

Awaitable<void> BackgroundDownloadLoop::run_download(BackgroundDownloadLoop* self, std::string sd_hash) {
  // A cancellation from download_blobs leaves this coroutine before any back-off is recorded.
  const bool fetched = co_await self->downloader_.download_blobs(sd_hash);
  if (fetched) {
    self->failures_.erase(sd_hash);
    co_return;
  }
  auto& failure = self->failures_[sd_hash];
  // Delays double from FIRST_RETRY_DELAY up to MAX_RETRY_DELAY: 900, 1800, 3600 up to 28800 s,
  // then 43200 s from the seventh failure on.
  failure.delay = failure.delay > 0 ? std::min(2 * failure.delay, MAX_RETRY_DELAY) : FIRST_RETRY_DELAY;
  failure.retry_at = self->clock_.monotonic() + failure.delay;
  // Keys expire from the data store within a day; so do their failures.
  std::erase_if(self->failures_, [now = self->clock_.monotonic()](const auto& entry) {
    // Drops entries whose retry time passed more than a day ago; the entry just updated lies in
    // the future and stays.
    return now - entry.second.retry_at > 24 * 3600.0;
  });
  VLOG_INFO(logger(), "background download of {} failed; next try in {:.0f} s", sd_hash, failure.delay);
}

Awaitable<void> BackgroundDownloadLoop::loop(BackgroundDownloadLoop* self) {
  for (;;) {
    // The picked hash is not used here; the loop only paces step every BACKGROUND_INTERVAL
    // seconds.
    co_await self->step();
    co_await self->clock_.sleep(BACKGROUND_INTERVAL);
  }
}

}  // namespace vorn::stream
