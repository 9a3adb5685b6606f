#pragma once
// Fetches one stream by its sd hash. Peer sources (the DHT search for the sd hash, the
// trackers, the configured fixed peers) feed one peer queue; one blob downloader drains it.
// The sd blob is fetched first (within blob_download_timeout) and parsed; content blobs are
// fetched from the same peers on request, verified and decrypted. Loop-only. stop() before
// destroying it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "blob/blob_info.h"
#include "blob_exchange/downloader.h"
#include "dht/peer_queue.h"
#include "stream/descriptor/stream_descriptor.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/task_group.h"

namespace vorn::conf {
class Config;
}
namespace vorn::blob {
class BlobManager;
}
namespace vorn::storage {
class SQLiteStorage;
}
namespace vorn::dht {
class Node;
}

namespace vorn::stream {

// A third source of peers next to the DHT and the fixed peers (the BitTorrent trackers): asked
// once per start for peers of the sd hash (raw bytes), it puts what it finds into the queue.
class TrackerPeerSource {
 public:
  virtual ~TrackerPeerSource() = default;
  virtual void search(std::string info_hash, std::shared_ptr<dht::PeerQueue> peer_queue) = 0;
};

// Connection ids that keep concurrent readers of one stream apart.
inline constexpr int CONNECTION_PLAIN = 0;
inline constexpr int CONNECTION_SAVING = 1;
inline constexpr int CONNECTION_STREAMING = 2;

class StreamDownloader {
 public:
  // Everything referenced must outlive the downloader; `tracker` may be null.
  StreamDownloader(const conf::Config& config, blob::BlobManager& blob_manager, storage::SQLiteStorage& storage,
                   std::string sd_hash, std::optional<StreamDescriptor> descriptor = {},
                   utils::Clock& clock = utils::system_clock(), TrackerPeerSource* tracker = nullptr);
  ~StreamDownloader();
  StreamDownloader(const StreamDownloader&) = delete;
  StreamDownloader& operator=(const StreamDownloader&) = delete;

  // Starts the peer sources (a null node keeps the current one) and loads the descriptor.
  // DownloadSDTimeoutError when the sd blob does not arrive in time;
  // InvalidStreamDescriptorError when it is malformed.
  Awaitable<void> start(dht::Node* node = nullptr, int connection_id = CONNECTION_PLAIN, bool save_stream = true);
  // The verified and stored blob of one content entry, within 10 x blob_download_timeout
  // (error::TimeoutError after). ValueError for an entry of another stream.
  Awaitable<blob::BlobPtr> download_stream_blob(blob::BlobInfo entry, int connection_id = CONNECTION_PLAIN);
  // The plaintext of one content entry, decrypted from the verified bytes as they arrived
  // (their store goes on meanwhile) or from the stored blob.
  Awaitable<blob::Bytes> read_blob(blob::BlobInfo entry, int connection_id = CONNECTION_PLAIN);
  Awaitable<blob::Bytes> decrypt_blob(blob::BlobInfo entry, blob::BlobPtr blob);
  // read_blob for streaming (connection id 2), through the blob manager's decrypted-blob
  // cache when it has one; concurrent reads of one entry share one read.
  Awaitable<std::shared_ptr<const blob::Bytes>> cached_read_blob(blob::BlobInfo entry);
  // Cancels the DHT search and the fixed-peer timer; closes the blob downloader.
  void stop();

  const std::string& sd_hash() const noexcept;
  const std::optional<StreamDescriptor>& descriptor() const noexcept;
  std::optional<double> time_to_descriptor() const noexcept;
  std::optional<double> time_to_first_bytes() const noexcept;
  std::optional<double> fixed_peers_delay() const noexcept;
  bool added_fixed_peers() const noexcept;
  const std::shared_ptr<dht::PeerQueue>& peer_queue() const noexcept;
  blob_exchange::BlobDownloader& blob_downloader() noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Fetches whole streams that other peers announced here, to help host them: nothing is
// decrypted or saved as a file. Loop-only.
class BackgroundDownloader {
 public:
  // `free_network_space_mb` answers the disk space manager's free network storage; it is asked
  // before every blob and the download stops once MIN_FREE_NETWORK_MB or less remain.
  using FreeSpace = std::function<Awaitable<std::int64_t>()>;
  BackgroundDownloader(const conf::Config& config, blob::BlobManager& blob_manager, storage::SQLiteStorage& storage,
                       dht::Node* node, FreeSpace free_network_space_mb, utils::Clock& clock = utils::system_clock());

  // Every content blob of the stream, one after another. A cancellation propagates; any other
  // failure is logged and makes it false (the stream could not be fetched). Stopping for want
  // of space is no failure. The stream downloader is always stopped.
  Awaitable<bool> download_blobs(std::string sd_hash);
  // Background downloads help host streams on disk: with blobs kept in memory only (save_blobs
  // off) they would hold every blob in memory for nothing, so they do not run.
  bool can_run() const;

  static constexpr std::int64_t MIN_FREE_NETWORK_MB = 10;

 private:
  const conf::Config& config_;
  blob::BlobManager& blob_manager_;
  storage::SQLiteStorage& storage_;
  dht::Node* node_;
  FreeSpace free_network_space_mb_;
  utils::Clock& clock_;
};

// Leading bits two equal-length byte strings agree on.
std::size_t prefix_colliding_bits(std::string_view a, std::string_view b);
inline constexpr std::size_t MIN_PREFIX_COLLIDING_BITS = 8;

// Which announced stream to help host next: the first hash announced to this node's data store
// that is not to be skipped (held here, or failed lately) and that agrees with the node id in
// at least MIN_PREFIX_COLLIDING_BITS leading bits (hex); nullopt when none.
std::optional<std::string> pick_background_download(const std::vector<std::string>& announced_keys,
                                                    const std::string& node_id,
                                                    const std::function<bool(const std::string&)>& skip);

// The background download loop: every BACKGROUND_INTERVAL seconds, when no download runs and
// more than MIN_FREE_NETWORK_MB of network storage is free, starts one for the picked hash. A
// stream that could not be fetched is passed over until its back-off (FIRST_RETRY_DELAY,
// doubling up to MAX_RETRY_DELAY) has run out, so one unfetchable key never stalls the rest.
class BackgroundDownloadLoop {
 public:
  // Everything referenced must outlive the loop.
  BackgroundDownloadLoop(const boost::asio::any_io_executor& executor, BackgroundDownloader& downloader,
                         dht::Node& node, const blob::BlobManager& blob_manager,
                         BackgroundDownloader::FreeSpace free_network_space_mb, utils::Clock& clock);
  ~BackgroundDownloadLoop();
  void start();
  // Ends the loop and cancels the running download.
  void stop();
  // One round of the loop; the hash whose download it started, if any.
  Awaitable<std::optional<std::string>> step();
  bool downloading() const noexcept { return !running_.empty(); }
  // Whether the hash is being passed over after a failure, at this moment.
  bool backing_off(const std::string& sd_hash) const;

  static constexpr double BACKGROUND_INTERVAL = 60.0;
  static constexpr double FIRST_RETRY_DELAY = 15 * 60.0;
  static constexpr double MAX_RETRY_DELAY = 12 * 3600.0;

 private:
  struct Failure {
    double retry_at = 0;
    double delay = 0;
  };
  static Awaitable<void> loop(BackgroundDownloadLoop* self);
  static Awaitable<void> run_download(BackgroundDownloadLoop* self, std::string sd_hash);

  BackgroundDownloader& downloader_;
  dht::Node& node_;
  const blob::BlobManager& blob_manager_;
  BackgroundDownloader::FreeSpace free_network_space_mb_;
  utils::Clock& clock_;
  utils::TaskGroup loop_task_;
  utils::TaskGroup running_;
  std::map<std::string, Failure> failures_;
  bool said_not_saving_ = false;
};

}  // namespace vorn::stream
