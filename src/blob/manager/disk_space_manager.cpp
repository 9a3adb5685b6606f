/*
 * Runs a periodic cleanup that keeps blob disk usage within the configured limits, with one pass
 * for content blobs and one for network blobs. start spawns cleaning_loop on the task group; each
 * round sleeps CLEANING_INTERVAL and then cleans, until stop clears running_ and cancels the task.
 * Usage comes from storage and is cached in usage_. A pass always measures again, and a pass that
 * finds its limit exceeded clears the cache afterwards.
 */
#include "blob/manager/disk_space_manager.h"

#include <boost/asio/awaitable.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "utils/exceptions.h"
#include "utils/log.h"

namespace vorn::blob {

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob.disk_space");
  return instance;
}

constexpr std::int64_t MEGABYTE = 1024 * 1024;

// Truncates: 1.9 MB worth of bytes counts as 1.
std::int64_t to_mb(std::int64_t bytes) { return bytes / MEGABYTE; }

}  // namespace

DiskSpaceManager::DiskSpaceManager(const conf::Config& config, storage::SQLiteStorage& storage,
                                   BlobManager& blob_manager, const boost::asio::any_io_executor& executor,
                                   utils::Clock& clock, AnalyticsSender analytics)
    : config_(config),
      storage_(storage),
      blob_manager_(blob_manager),
      clock_(clock),
      analytics_(std::move(analytics)),
      task_(executor) {}

void DiskSpaceManager::start() {
  // Calling start or stop twice has no further effect.
  if (running_) return;
  running_ = true;
  task_.spawn(cleaning_loop());
}

void DiskSpaceManager::stop() {
  if (!running_) return;
  running_ = false;
  task_.cancel();
}

Awaitable<void> DiskSpaceManager::cleaning_loop() {
  try {
    while (running_) {
      co_await clock_.sleep(CLEANING_INTERVAL);
      co_await clean();
    }
  } catch (...) {
    // Cancellation is the normal way to stop and is not logged as an error. Every exception is
    // rethrown after the info line.
    if (!utils::is_cancellation(std::current_exception()))
      VLOG_ERROR(logger(), "blob cleanup failed: {}", utils::describe(std::current_exception()));
    VLOG_INFO(logger(), "Stopping blob cleanup service.");
    throw;
  }
  VLOG_INFO(logger(), "Stopping blob cleanup service.");
}

Awaitable<std::pair<std::size_t, std::size_t>> DiskSpaceManager::clean() {
  // Returns how many blobs each pass deleted: content first, then network.
  const auto content = co_await clean_pass(false);
  const auto network = co_await clean_pass(true);
  co_return std::pair{content, network};
}

Awaitable<storage::BlobDiskUsage> DiskSpaceManager::measure(bool cached) {
  if (!cached || !usage_) usage_ = co_await storage_.get_stored_blob_disk_usage();
  co_return *usage_;
}

Awaitable<SpaceUsedMb> DiskSpaceManager::get_space_used_mb(bool cached) {
  const auto usage = co_await measure(cached);
  co_return SpaceUsedMb{to_mb(usage.total), to_mb(usage.network_storage), to_mb(usage.content_storage),
                        to_mb(usage.private_storage)};
}

Awaitable<std::int64_t> DiskSpaceManager::get_free_space_mb(bool is_network_blob) {
  const auto usage = co_await measure(true);
  const auto limit = is_network_blob ? config_.network_storage_limit() : config_.blob_storage_limit();
  const auto used = is_network_blob ? to_mb(usage.network_storage) : to_mb(usage.content_storage);
  co_return std::max<std::int64_t>(0, limit - used);
}

Awaitable<std::size_t> DiskSpaceManager::clean_pass(bool is_network_blob) {
  const auto usage = co_await measure(false);
  const std::int64_t used =
      is_network_blob ? usage.network_storage : usage.content_storage + usage.private_storage;
  const std::int64_t limit_mb = is_network_blob ? config_.network_storage_limit() : config_.blob_storage_limit();
  if (analytics_) analytics_(used, limit_mb * MEGABYTE, is_network_blob);
  // Counted in bytes: whole megabytes per blob would count a small blob as nothing and
  // delete far more than needed.
  std::int64_t available = limit_mb * MEGABYTE - used;
  // A content limit of 0 turns its pass off; a network limit of 0 does not, so every stored
  // network blob can then be deleted.
  if ((!is_network_blob && limit_mb == 0) || available >= 0) co_return 0;
  std::vector<std::string> doomed;
  for (const auto& candidate : co_await storage_.get_stored_blobs(false, is_network_blob)) {
    doomed.push_back(candidate.blob_hash);
    available += candidate.length;
    // Candidates are taken in the order storage gives them, until the overshoot is covered. For
    // example, with a 10 MB limit and 10.5 MB used, available is -524288; deleting blobs of 307200
    // and 409600 bytes brings it to 192512, so two are deleted.
    if (available >= 0) break;
  }
  if (!doomed.empty()) {
    co_await storage_.stop_all_files();
    co_await blob_manager_.delete_blobs(doomed, true);
  }
  usage_.reset();
  co_return doomed.size();
}

}  // namespace vorn::blob
