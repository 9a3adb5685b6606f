#pragma once
// Fetches one blob at a time from a changing set of candidate peers: races several peers,
// keeps the connections that worked, tries the fastest peers first and bans failing peers
// for a time that grows with each consecutive failure. No peer failure reaches the caller:
// a download keeps trying until the blob's bytes are verified, the caller cancels it or
// close() is called. Verified bytes are stored off the loop while the connection carries the
// next request; a failure of our own (they cannot be stored) blames no peer. A transfer our
// side cuts short (another peer's copy won) is no failure of its peer either. One peer serves
// up to two downloads (of different blobs) at once, over connections of their own, so one
// blob arrives while the last is checked. Loop-only.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "blob/blob.h"
#include "blob_exchange/client.h"
#include "dht/peer_queue.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"

namespace vorn::blob {
class BlobManager;
}
namespace vorn::conf {
class Config;
}
namespace vorn::dht {
class Node;
}

namespace vorn::blob_exchange {

inline constexpr double BAN_FACTOR = 2.0;
inline constexpr double MAX_BAN_SECONDS = 30.0;

// Batches of peers put in by whoever finds them (DHT search, trackers, fixed peers), drained by
// the downloader at each pass and put back as one batch. The downloader tells peers apart by
// the endpoint it connects to, (address, TCP port): two fixed peers on one host are two peers,
// and a record without a TCP port is no blob peer at all.
using dht::PeerQueue;

struct BlobDownloaderOptions {
  std::size_t max_connections_per_download = 4;
  double peer_connect_timeout = 3.0;
  double blob_download_timeout = 30.0;
  double pass_interval = 1.0;  // the longest wait between passes, to take in new peers
};

// A downloaded blob and, while they are still being stored, its verified bytes (null once
// the blob is stored: it was held already, or its store ended first).
struct VerifiedBlob {
  blob::BlobPtr blob;
  blob::SharedBytes bytes;
};

class BlobDownloader {
 public:
  // The blob manager, the queue and the clock must outlive the downloader.
  BlobDownloader(blob::BlobManager& blob_manager, std::shared_ptr<PeerQueue> peer_queue,
                 BlobDownloaderOptions options = {}, utils::Clock& clock = utils::system_clock());
  ~BlobDownloader();
  BlobDownloader(const BlobDownloader&) = delete;
  BlobDownloader& operator=(const BlobDownloader&) = delete;

  // The verified and stored blob; or the unverified blob once close() has stopped the
  // download; the local error when the blob cannot be stored. Concurrent calls with the same
  // arguments share one download.
  Awaitable<blob::BlobPtr> download_blob(std::string blob_hash, std::optional<std::int64_t> length = {},
                                         int connection_id = 0);
  // As download_blob, but returns as soon as the bytes are verified, with them in hand while
  // they are being stored: a reader need not wait for the disk nor read them back.
  Awaitable<VerifiedBlob> fetch_blob(std::string blob_hash, std::optional<std::int64_t> length = {},
                                     int connection_id = 0);
  // Forgets scores and bans, stops running downloads at their next pass, closes held connections.
  void close();

  // Lifts the bans whose time is up: min(30, failures ^ BAN_FACTOR) seconds after the ban.
  void lift_expired_bans();

  // For status and tests.
  const std::map<PeerAddress, double>& scores() const;
  const std::map<PeerAddress, double>& ignored() const;
  const std::map<PeerAddress, int>& failures() const;
  const std::set<PeerAddress>& connection_failures() const;
  std::size_t held_connections() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

BlobDownloaderOptions downloader_options(const conf::Config& config);

// (host, TCP port) pairs as blob peers without node id; loopback allowed. Names that do not
// resolve are logged and left out.
Awaitable<std::vector<dht::KademliaPeer>> resolve_fixed_peers(std::vector<std::pair<std::string, std::uint16_t>> hosts);

// One blob from the network (the API's single-blob download): holders found through the DHT
// node (when there is one) and the configured fixed peers (after fixed_peer_delay) feed a
// short-lived downloader. Bounded by `timeout` seconds (blob_download_timeout when absent):
// error::TimeoutError after it. The peer search and the downloader end with the call.
Awaitable<blob::BlobPtr> download_blob(const conf::Config& config, blob::BlobManager& blob_manager, dht::Node* node,
                                       std::string blob_hash, std::optional<double> timeout = {},
                                       utils::Clock& clock = utils::system_clock());

}  // namespace vorn::blob_exchange
