/*
 * Keeps one live blob object per hash in blobs_ and, when a hash is first asked for, chooses
 * between a file-backed blob and an in-memory one. Completed blobs are written to the database
 * through the records_ task group. The completed_ set lists blobs held on disk: blob_completed and
 * setup add to it, and delete_blob, stop and the switch from buffer to file remove from it. At
 * start-up, setup removes partial files, lists the folder, lets storage reconcile with that list,
 * and then inspects the files storage did not report as finished. Blocking file checks run on the
 * files executor.
 */
#include "blob/manager/blob_manager.h"

#include <set>

#include <boost/asio/awaitable.hpp>
#include <unistd.h>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "conf/config.h"
#include "error/errors.h"
#include "storage/storage.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/run_blocking.h"

namespace vorn::blob {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob.manager");
  return instance;
}

// The error_code overload makes a missing or unreadable path count as absent instead of throwing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

BlobManager::BlobManager(BlobExecutors executors, fs::path blob_dir, storage::SQLiteStorage& storage,
                         const conf::Config& config, std::shared_ptr<CompletedBlobs> completed)
    : executors_(std::move(executors)),
      blob_dir_(std::move(blob_dir)),
      storage_(storage),
      config_(config),
      completed_(completed ? std::move(completed) : std::make_shared<CompletedBlobs>()),
      connection_manager_(executors_.loop),
      records_(executors_.loop) {
  // A capacity of 0 or less leaves the cache null, so decrypted_blob_lru_cache() returns nullptr
  // and callers must check for it.
  if (const auto capacity = config_.blob_lru_cache_size(); capacity > 0)
    decrypted_cache_ = std::make_unique<DecryptedBlobCache>(static_cast<std::size_t>(capacity));
}

// Each callback captures this. Clearing them stops a blob that completes later from calling
// blob_completed on a manager that is gone.
BlobManager::~BlobManager() {
  // Blobs may outlive the manager in other hands: their callbacks must not reach it.
  for (auto& [hash, blob] : blobs_) blob->set_completed_callback({});
}

BlobPtr BlobManager::make_blob(const std::string& blob_hash, std::optional<std::int64_t> length, bool is_mine) {
  BlobCompletedCallback callback = [this](const BlobPtr& blob) { blob_completed(blob); };
  // A file blob is chosen when saving is on, or when a file already exists under a valid hash. The
  // hash is checked before it is used as a path. Otherwise the blob stays in memory.
  if (config_.save_blobs() || (is_valid_blobhash(blob_hash) && file_exists(blob_dir_ / blob_hash)))
    return BlobFile::create(executors_, blob_hash, blob_dir_, length, std::move(callback), std::nullopt, is_mine);
  return BlobBuffer::create(executors_, blob_hash, length, std::move(callback), blob_dir_, std::nullopt, is_mine);
}

BlobPtr BlobManager::get_blob(const std::string& blob_hash, std::optional<std::int64_t> length, bool is_mine) {
  auto found = blobs_.find(blob_hash);
  if (found == blobs_.end()) {
    auto blob = make_blob(blob_hash, length, is_mine);
    blobs_.emplace(blob_hash, blob);
    return blob;
  }
  if (config_.save_blobs()) {
    // Saving was turned on after this buffer was made. A file blob replaces it under the same
    // hash, and the hash leaves completed_ until the file completes. The bytes of a readable
    // buffer are copied over in the background, and found is looked up again because erase made it
    // invalid.
    if (auto buffer = std::dynamic_pointer_cast<BlobBuffer>(found->second)) {
      // Saving was switched on: the in-memory blob becomes a file, keeping its bytes.
      blobs_.erase(found);
      completed_->erase(blob_hash);
      auto file = make_blob(blob_hash, length, is_mine);
      blobs_.emplace(blob_hash, file);
      if (buffer->is_readable()) records_.spawn(copy_to_file(std::move(buffer), file));
      found = blobs_.find(blob_hash);
    }
  }
  // A length learned later fills in an unknown one but never replaces a known length.
  if (length && !found->second->get_length()) found->second->set_length(*length);
  return found->second;
}

// Both pointers are parameters taken by value, so the coroutine frame keeps the buffer and the
// file alive until the copy ends, even after they leave blobs_.
Awaitable<void> BlobManager::copy_to_file(std::shared_ptr<BlobBuffer> buffer, BlobPtr file) {
  auto bytes = co_await buffer->read_bytes();
  co_await file->write_blob(std::make_shared<const Bytes>(std::move(bytes)));
}

BlobPtr BlobManager::find_blob(const std::string& blob_hash) const {
  auto found = blobs_.find(blob_hash);
  return found == blobs_.end() ? nullptr : found->second;
}

Awaitable<bool> BlobManager::is_blob_verified(std::string blob_hash, std::optional<std::int64_t> length) {
  if (!is_valid_blobhash(blob_hash)) throw error::ValueError(blob_hash);
  const auto path = blob_dir_ / blob_hash;
  auto exists = [path] { return file_exists(path); };
  // The file must exist before any live object is asked, so a live object with no file gives
  // false.
  if (!co_await utils::run_blocking(executors_.files, exists)) co_return false;
  if (auto found = blobs_.find(blob_hash); found != blobs_.end()) co_return found->second->get_is_verified();
  // No object to ask: the file itself answers (a file of the wrong size for a known length
  // goes here, as constructing a blob for it would do).
  auto inspect = [path, blob_hash, length] { return inspect_existing_blob_file(path, blob_hash, length); };
  const auto file = co_await utils::run_blocking(executors_.files, inspect);
  co_return file.verified;
}

void BlobManager::blob_completed(const BlobPtr& blob) {
  const auto length = blob->get_length();
  // A blob without a positive length is logged and gets no database row.
  if (!length || *length == 0) {
    VLOG_ERROR(logger(), "Blob has a length of 0: {}", blob->blob_hash());
    return;
  }
  // Only file blobs enter completed_, because the set stands for blobs held on disk. In-memory
  // blobs still get a row, written with on_disk false.
  const bool on_disk = std::dynamic_pointer_cast<BlobFile>(blob) != nullptr;
  if (on_disk) completed_->insert(blob->blob_hash());
  std::vector<storage::BlobRecord> record{
      {blob->blob_hash(), static_cast<std::int64_t>(*length), blob->added_on(), blob->is_mine()}};
  records_.spawn(storage_.add_blobs(std::move(record), on_disk));
}

Awaitable<void> BlobManager::wait_for_records() { co_await records_.join(); }

Awaitable<bool> BlobManager::setup() {
  auto list = [dir = blob_dir_] {
    // Leftovers of writes a crash interrupted are never blobs.
    remove_partial_blob_files(dir);
    std::set<std::string> names;
    std::error_code ec;
    // The error_code forms end the listing at the first error instead of throwing, so an
    // unreadable folder gives the names seen so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (is_valid_blobhash(name)) names.insert(std::move(name));
    }
    return names;
  };
  auto on_disk = co_await utils::run_blocking(executors_.files, std::move(list));
  auto finished = co_await storage_.sync_missing_blobs(on_disk);
  // Hashes that storage reports as finished are taken as completed without inspecting their files;
  // only the rest go to ensure_completed_blobs_status.
  for (const auto& hash : finished) completed_->insert(hash);
  std::vector<std::string> unrecorded;
  for (const auto& hash : on_disk)
    if (!finished.contains(hash)) unrecorded.push_back(hash);
  co_await ensure_completed_blobs_status(std::move(unrecorded));
  if (config_.track_bandwidth()) connection_manager_.start();
  co_return true;
}

Awaitable<void> BlobManager::ensure_completed_blobs_status(std::vector<std::string> blob_hashes) {
  // All hashes are checked before any work is done, so one malformed name throws and records
  // nothing.
  for (const auto& hash : blob_hashes)
    if (!is_valid_blobhash(hash)) throw error::ValueError(hash);
  // One trip to the files executor for the whole list: a folder of strangers' files can be long.
  auto check = [dir = blob_dir_, hashes = std::move(blob_hashes)] {
    std::vector<std::string> verified;
    for (const auto& hash : hashes)
      if (inspect_existing_blob_file(dir / hash, hash, std::nullopt).verified) verified.push_back(hash);
    return verified;
  };
  const auto verified = co_await utils::run_blocking(executors_.files, check);
  std::vector<storage::BlobRecord> batch;
  for (const auto& hash : verified) {
    // get_blob makes a live object for each verified file, so afterwards each of them is in
    // blobs_.
    const auto blob = get_blob(hash);
    if (!blob->get_is_verified()) continue;  // a live object that is still being written
    batch.push_back({hash, static_cast<std::int64_t>(blob->get_length().value_or(0)), blob->added_on(), blob->is_mine()});
    // The batch is flushed once it passes RECORD_BATCH, so each call writes at most 501 rows; the
    // remainder is written after the loop.
    if (batch.size() > RECORD_BATCH) {
      co_await storage_.add_blobs(std::move(batch), true);
      batch.clear();
    }
  }
  if (!batch.empty()) co_await storage_.add_blobs(std::move(batch), true);
}

void BlobManager::stop() {
  connection_manager_.stop();
  for (auto& [hash, blob] : blobs_) blob->close();
  blobs_.clear();
  // completed_ may also be the DHT data store's set, so that set is emptied too.
  completed_->clear();
}

Awaitable<stream::StreamDescriptor> BlobManager::get_stream_descriptor(std::string sd_hash) {
  auto sd_blob = get_blob(sd_hash);
  auto descriptor = co_await stream::from_stream_descriptor_blob(executors_, blob_dir_, std::move(sd_blob));
  co_return descriptor;
}

void BlobManager::delete_blob(const std::string& blob_hash) {
  if (!is_valid_blobhash(blob_hash)) throw error::ValueError("invalid blob hash to delete");
  // A live object deletes its own file. With no object, the file is unlinked directly and the
  // result is not checked, so a missing file passes quietly. In both cases the hash leaves
  // completed_.
  if (auto found = blobs_.find(blob_hash); found != blobs_.end()) {
    auto blob = std::move(found->second);
    blobs_.erase(found);
    blob->delete_blob();
  } else {
    ::unlink((blob_dir_ / blob_hash).c_str());
  }
  completed_->erase(blob_hash);
}

Awaitable<void> BlobManager::delete_blobs(std::vector<std::string> blob_hashes, bool delete_from_db) {
  // delete_blob throws at the first malformed hash. Blobs before it stay deleted, and the database
  // is left as it was.
  for (const auto& hash : blob_hashes) delete_blob(hash);
  if (delete_from_db) co_await storage_.delete_blobs_from_db(std::move(blob_hashes));
}

}  // namespace vorn::blob
