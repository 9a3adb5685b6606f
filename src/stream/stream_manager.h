#pragma once
// The registry of managed streams: restored from the database at start-up (missing sd blobs
// rebuilt from the database's records), created from local files for publishing, deleted,
// filtered and sorted for listings. Loop-only.

#include <filesystem>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stream/managed_stream.h"
#include "utils/async_fwd.h"
#include "utils/task_group.h"


namespace vorn::stream {

// A source's value for a filter or sort field; null when it has none. ValueError for a field
// outside the list below.
nlohmann::json source_field(const ManagedStream& stream, std::string_view field);
// Fields listings may filter and sort by.
bool is_filter_field(std::string_view field);

struct FilterOptions {
  std::optional<std::string> sort_by;
  bool reverse = false;
  std::optional<std::string> comparison;  // eq (default), ne, g, l, ge, le
  // Field and value; a list for claim_id, outpoint and channel_claim_id is a membership test.
  std::vector<std::pair<std::string, nlohmann::json>> filters;
};

class StreamManager {
 public:
  explicit StreamManager(ManagedStream::Context context);
  ~StreamManager();
  StreamManager(const StreamManager&) = delete;
  StreamManager& operator=(const StreamManager&) = delete;

  // Restores the streams of the database (resuming saves that were under way), then started.
  Awaitable<void> start();
  // Forgets every stream, stopping its tasks; cancels the resumed saves, the re-reflect task
  // and the uploads.
  void stop();
  // After stop(): returns once the cancelled tasks have ended (one waiting on a worker ends
  // only when that call returns). Await it before destroying the manager.
  Awaitable<void> join();
  bool started() const noexcept { return started_; }
  // What its streams are made with (settings, blob manager, database, files executor, clock,
  // DHT node).
  const ManagedStream::Context& context() const noexcept { return context_; }

  // In insertion order.
  const std::vector<std::shared_ptr<ManagedStream>>& streams() const noexcept { return order_; }
  std::shared_ptr<ManagedStream> get(const std::string& sd_hash) const;
  // Registers the stream; its claim is reloaded whenever the database links a new one.
  void add(std::shared_ptr<ManagedStream> stream);
  // Forgets it and stops its tasks.
  void remove(const std::shared_ptr<ManagedStream>& stream);

  // Encrypts a local file into a new stream of this node's own, recorded as published and
  // finished, and registers it.
  Awaitable<std::shared_ptr<ManagedStream>> create(std::filesystem::path file_path, CreateStreamOptions options = {});
  // Stops and forgets the stream, deletes its blobs and records; its saved file too when asked.
  Awaitable<void> delete_stream(std::shared_ptr<ManagedStream> stream, bool delete_file = false);

  // ValueError "'{sort_by}' is not a valid field to sort by", "'{comparison}' is not a valid
  // comparison", "'{search}' is not a valid search operation".
  std::vector<std::shared_ptr<ManagedStream>> get_filtered(const FilterOptions& options) const;

  // Rebuilds the sd blobs of file rows whose sd blob is missing, re-records those streams and
  // marks their blobs on disk as finished.
  Awaitable<void> recover_streams(std::vector<storage::ManagedFileRecord> files);

  // ---- reflector uploads ----
  static constexpr double kReflectInterval = 300;
  static constexpr double kMaxReflectBackoff = 86400;
  using ReflectorServer = std::pair<std::string, std::uint16_t>;
  // Uploads the stream (to one of reflector_servers at random when no server is given) until
  // it is fully reflected or the uploads stop getting anything kept; the series under way for
  // the stream when there is one. None without a server.
  std::optional<utils::Task<void>> reflect_stream(std::shared_ptr<ManagedStream> stream,
                                                  std::optional<ReflectorServer> server = std::nullopt);
  bool reflecting(const std::string& sd_hash) const;
  // One pass of the re-reflect task (it runs one at start, then one every kReflectInterval):
  // the managed streams not reflected within a day, newest first, whose sd blob and some
  // content blob are here, in batches of concurrent_reflector_uploads. A stream whose series
  // ended unreflected sits out the passes for kReflectInterval x 2^failures (at most a day).
  Awaitable<void> re_reflect_pass();

 private:
  Awaitable<void> initialize_from_database();
  Awaitable<void> re_reflect_loop();
  Awaitable<void> reflect_series(std::shared_ptr<ManagedStream> stream, std::string host, std::uint16_t port);
  Awaitable<void> load(storage::ManagedFileRecord file, std::vector<std::shared_ptr<ManagedStream>>* resume);

  ManagedStream::Context context_;
  std::map<std::string, std::shared_ptr<ManagedStream>> by_sd_hash_;
  std::vector<std::shared_ptr<ManagedStream>> order_;
  std::unique_ptr<utils::TaskGroup> background_;
  std::unique_ptr<utils::TaskGroup> uploads_group_;
  std::map<std::string, utils::Task<void>> uploads_;
  struct ReflectBackoff {
    int failures = 0;
    double not_before = 0;  // on the clock's monotonic time
  };
  std::map<std::string, ReflectBackoff> backoff_;
  bool started_ = false;
};

}  // namespace vorn::stream
