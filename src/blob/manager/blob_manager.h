#pragma once
// The single owner of blob objects: decides whether a blob lives on disk or in memory, keeps
// the set of blobs held verified on disk (shared with the DHT's data store), reconciles the
// blob folder with the database at start-up, records completed blobs, deletes blobs, and
// owns the decrypted-blob cache and the blob exchange's traffic statistics. Loop-only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "blob/blob.h"
#include "blob/completed_blobs.h"
#include "connection_manager/connection_manager.h"
#include "stream/descriptor/stream_descriptor.h"
#include "utils/lru_cache.h"
#include "utils/task_group.h"

namespace vorn::conf {
class Config;
}
namespace vorn::storage {
class SQLiteStorage;
}

namespace vorn::blob {

// Decrypted blob contents by blob hash, for repeated range requests.
using DecryptedBlobCache = utils::LRUCache<std::string, std::shared_ptr<const Bytes>>;

class BlobManager {
 public:
  // `completed` is the DHT data store's set when the node exists; otherwise one of our own.
  BlobManager(BlobExecutors executors, std::filesystem::path blob_dir, storage::SQLiteStorage& storage,
              const conf::Config& config, std::shared_ptr<CompletedBlobs> completed = nullptr);
  ~BlobManager();
  BlobManager(const BlobManager&) = delete;
  BlobManager& operator=(const BlobManager&) = delete;

  // The live object for the hash, made when needed (a file blob when saving blobs or when its
  // file exists; else in memory). InvalidBlobHashError for a malformed hash.
  BlobPtr get_blob(const std::string& blob_hash, std::optional<std::int64_t> length = {}, bool is_mine = false);
  // The live object, if any; never makes one (for answering strangers).
  BlobPtr find_blob(const std::string& blob_hash) const;
  // Held verified on disk (the file checks run on the files executor). ValueError for a
  // malformed hash.
  Awaitable<bool> is_blob_verified(std::string blob_hash, std::optional<std::int64_t> length = {});

  // Start-up reconciliation of the blob folder with the database.
  Awaitable<bool> setup();
  // Closes and forgets every blob object; empties the completed set.
  void stop();

  Awaitable<stream::StreamDescriptor> get_stream_descriptor(std::string sd_hash);
  // The completion callback of every blob made here.
  void blob_completed(const BlobPtr& blob);
  // Records as finished every listed blob that is verified on disk, in batches.
  Awaitable<void> ensure_completed_blobs_status(std::vector<std::string> blob_hashes);
  void delete_blob(const std::string& blob_hash);
  Awaitable<void> delete_blobs(std::vector<std::string> blob_hashes, bool delete_from_db = true);
  // Database writes started by completions; for tests and shutdown.
  Awaitable<void> wait_for_records();

  const std::filesystem::path& blob_dir() const noexcept { return blob_dir_; }
  const CompletedBlobs& completed_blob_hashes() const noexcept { return *completed_; }
  std::shared_ptr<CompletedBlobs> completed_blobs() const noexcept { return completed_; }
  DecryptedBlobCache* decrypted_blob_lru_cache() noexcept { return decrypted_cache_.get(); }
  connection_manager::ConnectionManager& connection_manager() noexcept { return connection_manager_; }
  const BlobExecutors& executors() const noexcept { return executors_; }
  std::size_t live_blob_count() const noexcept { return blobs_.size(); }

  // Most rows written by one database call at start-up.
  static constexpr std::size_t RECORD_BATCH = 500;

 private:
  BlobPtr make_blob(const std::string& blob_hash, std::optional<std::int64_t> length, bool is_mine);
  Awaitable<void> copy_to_file(std::shared_ptr<BlobBuffer> buffer, BlobPtr file);

  BlobExecutors executors_;
  std::filesystem::path blob_dir_;
  storage::SQLiteStorage& storage_;
  const conf::Config& config_;
  std::shared_ptr<CompletedBlobs> completed_;
  std::unordered_map<std::string, BlobPtr> blobs_;
  std::unique_ptr<DecryptedBlobCache> decrypted_cache_;
  connection_manager::ConnectionManager connection_manager_;
  utils::TaskGroup records_;
};

}  // namespace vorn::blob
