#pragma once
// Decides which blobs to announce and when: each round (about a minute apart, once the node has
// joined) it takes the due blobs from the database and announces them, `batch_size` at a time.
// A blob counts as announced once more than 4 peers stored it; otherwise it stays due and is
// retried next round. The queue's length is this announcer's share of the
// announcement_queue_size gauge. Loop-only. stop() it (and let the loop run) before destroying it.

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "utils/async_fwd.h"
#include "utils/event.h"
#include "utils/task_group.h"

namespace vorn::utils {
class Clock;
}

namespace vorn::dht {

class Node;

// Pause between announce rounds, and the stores a blob needs to count as announced.
inline constexpr double ANNOUNCE_ROUND_DELAY = 60.0;
inline constexpr std::size_t MIN_STORES_FOR_ANNOUNCED = 5;

// The part of the daemon database the announcer reads and updates.
class BlobAnnounceSource {
 public:
  virtual ~BlobAnnounceSource() = default;
  // Hex hashes of finished blobs whose next announce time has passed, oldest first, at most
  // `limit` of them.
  virtual utils::Awaitable<std::vector<std::string>> get_blobs_to_announce(std::size_t limit) = 0;
  // Sets each blob's last announce time to now and its next to now + DATA_EXPIRATION / 2.
  virtual utils::Awaitable<void> update_last_announced_blobs(std::vector<std::string> blob_hashes) = 0;
};

class BlobAnnouncer {
 public:
  BlobAnnouncer(const boost::asio::any_io_executor& executor, utils::Clock& clock, Node& node,
                BlobAnnounceSource& source);
  BlobAnnouncer(const BlobAnnouncer&) = delete;
  BlobAnnouncer& operator=(const BlobAnnouncer&) = delete;
  ~BlobAnnouncer();

  // batch_size 0 switches announcing off. error::RuntimeError("already running").
  void start(std::size_t batch_size = 10);
  void stop();
  // Returns at the end of the next round. Cancellable.
  utils::Awaitable<void> wait();

  const std::vector<std::string>& announce_queue() const noexcept { return announce_queue_; }
  bool running() const noexcept { return running_; }

 private:
  utils::Awaitable<void> announce(std::size_t batch_size);
  utils::Awaitable<void> consume();
  void update_queue_metric();

  utils::Clock& clock_;
  Node& node_;
  BlobAnnounceSource& source_;
  std::vector<std::string> announce_queue_;
  std::unordered_set<std::string> announced_;
  utils::Event round_done_;
  utils::TaskGroup task_;
  bool running_ = false;
  // This announcer's share of announcement_queue_size, taken back on destruction.
  double reported_queue_size_ = 0;
};

}  // namespace vorn::dht
