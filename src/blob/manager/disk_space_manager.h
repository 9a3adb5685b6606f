#pragma once
// Keeps the space used by blobs under the configured limits: every half hour (and when
// asked) it deletes the oldest downloaded blobs over the content limit and the largest
// network blobs over the network limit. Loop-only.

#include <cstdint>
#include <functional>
#include <optional>

#include "storage/storage.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/task_group.h"

namespace vorn::conf {
class Config;
}

namespace vorn::blob {

class BlobManager;

// Disk usage in whole megabytes (bytes divided by 1024 twice, truncated).
struct SpaceUsedMb {
  std::int64_t total = 0;
  std::int64_t network_storage = 0;
  std::int64_t content_storage = 0;
  std::int64_t private_storage = 0;
};

class DiskSpaceManager {
 public:
  // Told (used bytes, limit bytes, is_network_blob) at each pass; optional.
  using AnalyticsSender = std::function<void(std::int64_t, std::int64_t, bool)>;

  DiskSpaceManager(const conf::Config& config, storage::SQLiteStorage& storage, BlobManager& blob_manager,
                   const boost::asio::any_io_executor& executor, utils::Clock& clock = utils::system_clock(),
                   AnalyticsSender analytics = {});

  void start();
  void stop();
  bool running() const noexcept { return running_; }

  // A content pass, then a network pass; the number of blobs deleted by each.
  Awaitable<std::pair<std::size_t, std::size_t>> clean();
  Awaitable<SpaceUsedMb> get_space_used_mb(bool cached = true);
  Awaitable<std::int64_t> get_free_space_mb(bool is_network_blob = false);

  static constexpr double CLEANING_INTERVAL = 1800;

 private:
  Awaitable<std::size_t> clean_pass(bool is_network_blob);
  Awaitable<storage::BlobDiskUsage> measure(bool cached);
  Awaitable<void> cleaning_loop();

  const conf::Config& config_;
  storage::SQLiteStorage& storage_;
  BlobManager& blob_manager_;
  utils::Clock& clock_;
  AnalyticsSender analytics_;
  utils::TaskGroup task_;
  bool running_ = false;
  std::optional<storage::BlobDiskUsage> usage_;
};

}  // namespace vorn::blob
