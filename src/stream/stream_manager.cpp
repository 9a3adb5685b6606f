/*
 * Keeps the node's managed streams in two views, a map by sd hash for lookup and a vector for
 * insertion order, and runs their lifecycle around them. start() loads every database row, first
 * rebuilding any missing sd blobs. It then spawns the resumed saves and the re-reflect loop into
 * background_. Reflector uploads run in uploads_group_ and are tracked per sd hash in uploads_,
 * and backoff_ spaces out retries of streams whose series ended unreflected. stop() cancels both
 * groups and forgets the streams, and join() must then be awaited before destruction. Listings
 * read each stream's fields as JSON through source_field, then filter with one comparison and
 * optionally sort.
 */
#include "stream/stream_manager.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/log.h"
#include "utils/run_blocking.h"
#include "utils/task_group.h"

namespace vorn::stream {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Built on first use and shared by every later call through the function-local static.
const auto& logger() {
  static const auto instance = log::get("vorn.stream.stream_manager");
  return instance;
}

// Every name here must have a branch in source_field, or filtering or sorting on it throws
// ValueError from there.
constexpr std::array<std::string_view, 22> kFilterFields = {
    "rowid",           "status",         "file_name",      "added_on",       "download_path",   "claim_name",
    "claim_height",    "claim_id",       "outpoint",       "txid",           "nout",            "channel_claim_id",
    "channel_name",    "completed",      "sd_hash",        "stream_hash",    "full_status",     "blobs_remaining",
    "blobs_in_stream", "uploading_to_reflector", "is_fully_reflected", "bt_infohash"};
constexpr std::array<std::string_view, 6> kComparisons = {"eq", "ne", "g", "l", "ge", "le"};

// Any op not matched above falls through to "le"; get_filtered rejects ops outside kComparisons
// first, so only "le" reaches the last line.
bool compare(const json& left, const std::string& op, const json& right) {
  if (op == "eq") return left == right;
  if (op == "ne") return left != right;
  if (op == "g") return left > right;
  if (op == "l") return left < right;
  if (op == "ge") return left >= right;
  return left <= right;
}

// An empty optional becomes JSON null, which get_filtered treats as "no value" and never matches.
template <typename T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

}  // namespace

bool is_filter_field(std::string_view field) {
  return std::find(kFilterFields.begin(), kFilterFields.end(), field) != kFilterFields.end();
}

// status and full_status read the same value, and bt_infohash is always null, so a filter on it
// never matches. blobs_remaining is derived: 10 blobs in the stream with 7 completed gives 3.
json source_field(const ManagedStream& stream, std::string_view field) {
  const auto& claim = stream.claim();
  if (field == "rowid") return optional_json(stream.rowid());
  if (field == "status" || field == "full_status") return stream.status();
  if (field == "file_name") return optional_json(stream.file_name());
  if (field == "added_on") return optional_json(stream.added_on());
  if (field == "download_path") {
    const auto path = stream.full_path();
    return path ? json(path->string()) : json();
  }
  if (field == "claim_name") return claim ? json(claim->claim_name) : json();
  if (field == "claim_height") return claim ? json(claim->height) : json();
  if (field == "claim_id") return claim ? json(claim->claim_id) : json();
  if (field == "outpoint") return claim ? json(claim->outpoint) : json();
  if (field == "txid") return claim ? json(claim->txid()) : json();
  if (field == "nout") return claim ? json(claim->nout()) : json();
  if (field == "channel_claim_id") return claim ? optional_json(claim->channel_claim_id) : json();
  if (field == "channel_name") return claim ? optional_json(claim->channel_name) : json();
  if (field == "completed") return stream.completed();
  if (field == "sd_hash") return stream.sd_hash();
  if (field == "stream_hash") return stream.descriptor() ? json(stream.descriptor()->stream_hash()) : json();
  if (field == "blobs_remaining") return stream.blobs_in_stream() - stream.blobs_completed();
  if (field == "blobs_in_stream") return stream.blobs_in_stream();
  if (field == "uploading_to_reflector") return stream.uploading_to_reflector();
  if (field == "is_fully_reflected") return stream.fully_reflected();
  if (field == "bt_infohash") return json();
  throw error::ValueError("'" + std::string(field) + "' is not a valid field");
}

// Both groups run on the blob manager's loop executor; keeping uploads in their own group lets
// join() wait for each kind separately.
StreamManager::StreamManager(ManagedStream::Context context)
    : context_(std::move(context)),
      background_(std::make_unique<utils::TaskGroup>(context_.blob_manager.executors().loop)),
      uploads_group_(std::make_unique<utils::TaskGroup>(context_.blob_manager.executors().loop)) {}

// stop() only cancels; the cancelled tasks are not waited for here.
StreamManager::~StreamManager() { stop(); }

std::shared_ptr<ManagedStream> StreamManager::get(const std::string& sd_hash) const {
  const auto found = by_sd_hash_.find(sd_hash);
  return found == by_sd_hash_.end() ? nullptr : found->second;
}

// The callback holds a weak_ptr, so the storage registration does not keep a removed stream alive;
// it captures the storage pointer and hash by value. A second stream with an already-known sd hash
// leaves the existing map and vector entries in place.
void StreamManager::add(std::shared_ptr<ManagedStream> stream) {
  if (stream->descriptor()) {
    std::weak_ptr<ManagedStream> weak = stream;
    auto* storage = &context_.storage;
    const auto stream_hash = stream->descriptor()->stream_hash();
    context_.storage.set_content_claim_callback(stream_hash, [weak, storage, stream_hash]() -> Awaitable<void> {
      auto claim = co_await storage->get_stored_content_claim(stream_hash);
      if (auto stream = weak.lock(); stream && claim) stream->set_claim(std::move(*claim));
    });
  }
  if (by_sd_hash_.emplace(stream->sd_hash(), stream).second) order_.push_back(std::move(stream));
}

// Erases from both views so get() and streams() stay consistent.
void StreamManager::remove(const std::shared_ptr<ManagedStream>& stream) {
  stream->stop_tasks();
  if (stream->descriptor()) context_.storage.remove_content_claim_callback(stream->descriptor()->stream_hash());
  by_sd_hash_.erase(stream->sd_hash());
  std::erase(order_, stream);
}

// Tasks are cancelled before the containers are cleared. A second call finds everything empty,
// which is what happens when the destructor runs after an explicit stop().
void StreamManager::stop() {
  background_->cancel();
  uploads_group_->cancel();
  uploads_.clear();
  for (const auto& stream : order_) {
    stream->stop_tasks();
    if (stream->descriptor()) context_.storage.remove_content_claim_callback(stream->descriptor()->stream_hash());
  }
  order_.clear();
  by_sd_hash_.clear();
  if (started_) VLOG_INFO(logger(), "finished stopping the stream manager");
  started_ = false;
}

// Background tasks are awaited first, then the uploads.
Awaitable<void> StreamManager::join() {
  co_await background_->join();
  co_await uploads_group_->join();
}

// The re-reflect loop starts only after the database load, so its first pass already sees every
// restored stream.
Awaitable<void> StreamManager::start() {
  co_await initialize_from_database();
  background_->spawn(re_reflect_loop());
  started_ = true;
}

// ---- reflector uploads ----

Awaitable<void> StreamManager::re_reflect_loop() {
  // Cancellation is rethrown so the task group sees it; any other error is logged and ends the
  // loop for good, with no further passes.
  try {
    for (;;) {
      co_await re_reflect_pass();
      // The interval counts from the end of a pass, so a slow pass pushes the next one back.
      co_await context_.clock.sleep(kReflectInterval);
    }
  } catch (const std::exception& e) {
    if (utils::is_cancellation(e)) throw;
    VLOG_ERROR(logger(), "reflector task encountered an unexpected error! {}", e.what());
  }
}

Awaitable<void> StreamManager::re_reflect_pass() {
  const auto& config = context_.config;
  // Checked on every pass, so changing the settings takes effect without a restart.
  if (!config.reflect_streams() || config.reflector_servers().empty()) co_return;
  VLOG_DEBUG(logger(), "collecting streams to reflect");
  const auto candidates = co_await context_.storage.get_streams_to_re_reflect();
  // A setting of zero or below still gives batches of one.
  const auto batch_size = static_cast<std::size_t>(std::max<std::int64_t>(config.concurrent_reflector_uploads(), 1));
  std::vector<utils::Task<void>> batch;
  // Awaits each task in turn and swallows non-cancellation errors, so one failed upload does not
  // end the pass.
  const auto finish_batch = [](std::vector<utils::Task<void>> tasks) -> Awaitable<void> {
    for (const auto& task : tasks) {
      try {
        co_await task.wait();
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
      }
    }
  };
  // Walks the candidates from last to first.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const auto stream = get(*it);
    if (!stream || stream->fully_reflected() || reflecting(*it) || !stream->descriptor()) continue;
    // A stream still inside its backoff window is skipped until the monotonic clock reaches
    // not_before.
    if (const auto waiting = backoff_.find(*it);
        waiting != backoff_.end() && context_.clock.monotonic() < waiting->second.not_before)
      continue;
    // Here *it is the sd hash. The sd blob must be verified and at least one content blob
    // completed, or there is nothing useful to send.
    if (!co_await context_.blob_manager.is_blob_verified(*it) || stream->blobs_completed() == 0) continue;
    // No task comes back if the server list became empty during the pass.
    if (auto task = reflect_stream(stream)) batch.push_back(*task);
    // Each batch is awaited before the next is started; with 5 eligible streams and a batch size
    // of 2, the batches hold 2, 2 and 1.
    if (batch.size() >= batch_size) co_await finish_batch(std::exchange(batch, {}));
  }
  co_await finish_batch(std::move(batch));
}

// Finished tasks stay in uploads_ until replaced, so only a task that is not done counts.
bool StreamManager::reflecting(const std::string& sd_hash) const {
  const auto found = uploads_.find(sd_hash);
  return found != uploads_.end() && !found->second.done();
}

std::optional<utils::Task<void>> StreamManager::reflect_stream(std::shared_ptr<ManagedStream> stream,
                                                               std::optional<ReflectorServer> server) {
  // Copied before stream is moved into the series below.
  const std::string sd_hash = stream->sd_hash();
  // A second request joins the series already running rather than starting another.
  if (reflecting(sd_hash)) return uploads_.at(sd_hash);
  if (!server) {
    const auto servers = context_.config.reflector_servers();
    if (servers.empty()) return std::nullopt;
    std::uniform_int_distribution<std::size_t> pick(0, servers.size() - 1);
    // One engine per thread, seeded once from random_device.
    static thread_local std::mt19937 random{std::random_device{}()};
    server = servers[pick(random)];
  }
  auto task = uploads_group_->add(reflect_series(std::move(stream), server->first, server->second));
  // insert_or_assign replaces the entry of a finished earlier series.
  uploads_.insert_or_assign(sd_hash, task);
  return task;
}

Awaitable<void> StreamManager::reflect_series(std::shared_ptr<ManagedStream> stream, std::string host,
                                              std::uint16_t port) {
  if (!stream->descriptor()) co_return;
  // The upload works from this copy of the descriptor.
  const StreamDescriptor descriptor = *stream->descriptor();
  const auto& claim = stream->claim();
  // Without a claim the name and id are passed as empty strings.
  reflector::ReflectorStream target{context_.blob_manager,
                                    context_.storage,
                                    descriptor,
                                    stream->reflector_state(),
                                    claim ? claim->claim_name : std::string(),
                                    claim ? claim->claim_id : std::string(),
                                    context_.clock};
  co_await reflector::upload_until_reflected(target, std::move(host), port);
  // A stream that keeps failing is tried less and less often.
  if (stream->fully_reflected()) {
    backoff_.erase(stream->sd_hash());
  } else {
    auto& backoff = backoff_[stream->sd_hash()];
    ++backoff.failures;
    // failures is incremented first, so the waits run 600 s, 1200 s, 2400 s and so on; at 9
    // failures 300 × 512 = 153600 is capped to 86400.
    const double wait = std::min(kReflectInterval * std::pow(2.0, backoff.failures), kMaxReflectBackoff);
    backoff.not_before = context_.clock.monotonic() + wait;
  }
}

Awaitable<void> StreamManager::recover_streams(std::vector<storage::ManagedFileRecord> files) {
  std::vector<storage::StreamToRecover> recovered;
  std::vector<std::string> on_disk;
  const auto blob_dir = context_.blob_manager.blob_dir();
  for (const auto& file : files) {
    // Rows without a stream hash cannot be rebuilt and are skipped.
    if (!file.file.stream_hash) continue;
    auto sd_blob = context_.blob_manager.get_blob(file.sd_hash);
    auto blobs = co_await context_.storage.get_blobs_for_stream(*file.file.stream_hash);
    auto descriptor = co_await recover(context_.blob_manager.executors(), blob_dir, sd_blob, *file.file.stream_hash,
                                       file.stream_name, file.suggested_file_name, file.key, blobs);
    if (!descriptor) continue;  // neither key order reproduces the hash: left as it is
    on_disk.push_back(file.sd_hash);
    for (const auto& entry : descriptor->blobs())
      if (entry.blob_hash) on_disk.push_back(*entry.blob_hash);
    // An sd blob of unknown length is recorded as 0.
    const auto length = sd_blob->get_length().value_or(0);
    recovered.push_back({std::move(*descriptor),
                         {file.sd_hash, static_cast<std::int64_t>(length), sd_blob->added_on(), sd_blob->is_mine()},
                         file.file.content_fee});
  }
  // Nothing rebuilt means no writes to storage or blob status.
  if (recovered.empty()) co_return;
  co_await context_.storage.recover_streams(std::move(recovered), context_.config.download_dir());
  co_await context_.blob_manager.ensure_completed_blobs_status(std::move(on_disk));
}

Awaitable<void> StreamManager::initialize_from_database() {
  // Runs before the rows are read, so the rows reflect files removed by hand since the last run.
  co_await context_.storage.update_manually_removed_files_since_last_run();
  auto files = co_await context_.storage.get_all_vorn_files();
  std::vector<storage::ManagedFileRecord> to_recover;
  for (const auto& file : files)
    if (!co_await context_.blob_manager.is_blob_verified(file.sd_hash)) to_recover.push_back(file);
  if (!to_recover.empty()) {
    co_await recover_streams(std::move(to_recover));
    // Re-read so the loaded rows include what recovery wrote.
    files = co_await context_.storage.get_all_vorn_files();
  }
  VLOG_INFO(logger(), "Initializing {} files", files.size());
  std::vector<std::shared_ptr<ManagedStream>> resume;
  // Loaded one at a time, so streams() follows the database order.
  for (auto& file : files) co_await load(std::move(file), &resume);
  VLOG_INFO(logger(), "Started stream manager with {} files", order_.size());
  if (!context_.node) VLOG_INFO(logger(), "no DHT node given, resuming downloads trusting that we can contact reflector");
  if (resume.empty()) co_return;
  VLOG_INFO(logger(), "Resuming saving {} files", resume.size());
  for (auto& stream : resume) {
    // Each save logs its own failure and does not stop the others; cancellation is rethrown so
    // stop() can end it.
    auto save = [](std::shared_ptr<ManagedStream> stream) -> Awaitable<void> {
      try {
        co_await stream->save_file(stream->file_name(), stream->download_directory());
      } catch (const std::exception& e) {
        if (utils::is_cancellation(e)) throw;
        VLOG_WARNING(logger(), "could not resume saving {}: {}", stream->sd_hash(), e.what());
      }
    };
    background_->spawn(save(stream));
  }
}

Awaitable<void> StreamManager::load(storage::ManagedFileRecord file, std::vector<std::shared_ptr<ManagedStream>>* resume) {
  const auto& row = file.file;
  // Resumed only when a name and directory are known, no saved file exists and the row was left
  // running.
  const bool resume_saving = row.file_name && row.download_directory && !row.saved_file && row.status == STATUS_RUNNING;
  std::optional<StreamDescriptor> descriptor;
  // Only an invalid descriptor skips the row; any other exception propagates out of start().
  try {
    auto sd_blob = context_.blob_manager.get_blob(file.sd_hash);
    descriptor = co_await from_stream_descriptor_blob(context_.blob_manager.executors(),
                                                      context_.blob_manager.blob_dir(), sd_blob);
  } catch (const error::InvalidStreamDescriptorError& e) {
    VLOG_WARNING(logger(), "Failed to start stream for sd {} - {}", file.sd_hash, e.what());
    co_return;
  }
  ManagedStreamOptions options;
  options.download_directory = row.download_directory;
  options.file_name = row.file_name;
  options.status = row.status;
  // An empty claim_id is taken as the row having no claim.
  if (!file.claim.claim_id.empty()) options.claim = file.claim;
  options.descriptor = std::move(descriptor);
  options.rowid = row.rowid;
  options.added_on = row.added_on;
  options.content_fee = row.content_fee;
  auto stream = ManagedStream::create(context_, file.sd_hash, std::move(options));
  stream->set_fully_reflected(file.fully_reflected);
  add(stream);
  if (resume_saving) resume->push_back(stream);
}

Awaitable<std::shared_ptr<ManagedStream>> StreamManager::create(fs::path file_path, CreateStreamOptions options) {
  auto& blobs = context_.blob_manager;
  // The callback holds the blob manager by reference, and each completed blob is reported to it.
  options.blob_completed_callback = [&blobs](const blob::BlobPtr& blob) { blobs.blob_completed(blob); };
  auto descriptor = co_await create_stream(blobs.executors(), blobs.blob_dir(), file_path, std::move(options));
  auto sd_blob = blobs.get_blob(*descriptor.sd_hash());
  // Marked as this node's own both on the blob and in the stored record.
  sd_blob->set_is_mine(true);
  const storage::BlobRecord sd_record{*descriptor.sd_hash(), static_cast<std::int64_t>(sd_blob->get_length().value_or(0)),
                                      sd_blob->added_on(), true};
  co_await context_.storage.store_stream(sd_record, descriptor);
  const auto directory = file_path.parent_path().string();
  const auto name = file_path.filename().string();
  const auto rowid =
      co_await context_.storage.save_published_file(descriptor.stream_hash(), name, directory, 0.0, STATUS_FINISHED);
  ManagedStreamOptions stream_options;
  stream_options.download_directory = directory;
  stream_options.file_name = name;
  stream_options.status = STATUS_FINISHED;
  stream_options.rowid = rowid;
  stream_options.descriptor = descriptor;
  auto stream = ManagedStream::create(context_, *descriptor.sd_hash(), std::move(stream_options));
  add(stream);
  // The upload's task is not awaited; it runs on in uploads_group_.
  if (context_.config.reflect_streams()) reflect_stream(stream);
  co_return stream;
}

Awaitable<void> StreamManager::delete_stream(std::shared_ptr<ManagedStream> stream, bool delete_file) {
  // The upload is cancelled and erased before the stream is forgotten, so re_reflect_pass cannot
  // pick it up again.
  if (const auto upload = uploads_.find(stream->sd_hash()); upload != uploads_.end()) {
    upload->second.cancel();
    uploads_.erase(upload);
  }
  backoff_.erase(stream->sd_hash());
  remove(stream);
  // Without a descriptor the stream is only forgotten; no blobs or records are deleted.
  if (!stream->descriptor()) co_return;
  const auto descriptor = *stream->descriptor();
  std::vector<std::string> hashes{stream->sd_hash()};
  for (const auto& entry : descriptor.blobs())
    if (entry.blob_hash) hashes.push_back(*entry.blob_hash);
  co_await context_.blob_manager.delete_blobs(std::move(hashes), false);
  co_await context_.storage.delete_stream(descriptor);
  if (delete_file && stream->output_file_exists()) {
    // Removal errors are collected into ec and dropped, and the call runs on the files executor.
    auto remove_file = [path = *stream->full_path()] {
      std::error_code ec;
      fs::remove(path, ec);
    };
    co_await utils::run_blocking(context_.files, remove_file);
  }
}

std::vector<std::shared_ptr<ManagedStream>> StreamManager::get_filtered(const FilterOptions& options) const {
  // Validation happens before any stream is read, so bad options throw even when there are no
  // streams.
  if (options.sort_by && !is_filter_field(*options.sort_by))
    throw error::ValueError("'" + *options.sort_by + "' is not a valid field to sort by");
  const std::string op = options.comparison.value_or("eq");
  if (std::find(kComparisons.begin(), kComparisons.end(), op) == kComparisons.end())
    throw error::ValueError("'" + op + "' is not a valid comparison");
  std::vector<std::pair<std::string, json>> filters;
  for (const auto& [field, value] : options.filters) {
    // full_status filters are dropped without error.
    if (field == "full_status") continue;
    if (!is_filter_field(field)) throw error::ValueError("'" + field + "' is not a valid search operation");
    filters.emplace_back(field, value);
  }
  std::vector<std::shared_ptr<ManagedStream>> out;
  for (const auto& stream : order_) {
    bool matches = true;
    for (const auto& [field, wanted] : filters) {
      const json value = source_field(*stream, field);
      // A null value never matches, not even under "ne".
      if (value.is_null()) {
        matches = false;
      } else if (wanted.is_array() && (field == "claim_id" || field == "outpoint" || field == "channel_claim_id")) {
        matches = std::find(wanted.begin(), wanted.end(), value) != wanted.end();
      } else {
        // The stream's value is on the left: with "g", blobs_remaining 3 against a wanted 0
        // matches. All filters must match.
        matches = compare(value, op, wanted);
      }
      if (!matches) break;
    }
    if (matches) out.push_back(stream);
  }
  if (options.sort_by) {
    // Nulls sort as an empty string, and the key is recomputed on every comparison.
    auto key = [&](const std::shared_ptr<ManagedStream>& stream) {
      json value = source_field(*stream, *options.sort_by);
      return value.is_null() ? json("") : value;
    };
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
    // Reversing after a stable sort also reverses the insertion order among equal keys.
    if (options.reverse) std::reverse(out.begin(), out.end());
  }
  return out;
}

}  // namespace vorn::stream
