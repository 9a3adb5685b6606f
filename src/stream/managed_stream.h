#pragma once
// A stream the service keeps track of: downloaded or published, remembered in the `file` table,
// saved to a file in the download folder, stopped when nobody uses it. Loop-only; file work
// runs on the files executor. stop_tasks() (or stop()) before destroying it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/storage.h"
#include "stream/byte_range.h"
#include "stream/downloader.h"
#include "stream/reflector/client.h"
#include "utils/async_fwd.h"
#include "utils/clock.h"
#include "utils/event.h"

namespace vorn::dht {
class Node;
}

namespace vorn::stream {

inline constexpr const char* STATUS_RUNNING = "running";
inline constexpr const char* STATUS_STOPPED = "stopped";
inline constexpr const char* STATUS_FINISHED = "finished";

// What a finished save tells the analytics sender (an interface until analytics arrive).
class DownloadEvents {
 public:
  virtual ~DownloadEvents() = default;
  virtual void download_finished(const std::string& download_id, const std::string& claim_name,
                                 const std::string& sd_hash) = 0;
};

// The first name in `directory` not taken: `name`, else "stem_1.ext", "stem_2.ext", ...
// Blocking (it probes the folder).
std::string next_free_file_name(const std::filesystem::path& directory, const std::string& name);

struct ManagedStreamOptions {
  std::optional<std::string> download_directory;
  std::optional<std::string> file_name;
  std::string status = STATUS_STOPPED;
  std::optional<storage::StoredContentClaim> claim;
  std::optional<StreamDescriptor> descriptor;
  std::optional<std::int64_t> rowid;
  std::optional<std::int64_t> added_on;
  std::optional<std::vector<std::uint8_t>> content_fee;  // the raw purchase transaction
  std::optional<std::string> download_id;                // made at random when absent
};

class ManagedStream : public std::enable_shared_from_this<ManagedStream> {
 public:
  struct Context {
    const conf::Config& config;
    blob::BlobManager& blob_manager;
    storage::SQLiteStorage& storage;
    boost::asio::any_io_executor files;
    utils::Clock& clock = utils::system_clock();
    dht::Node* node = nullptr;
    DownloadEvents* events = nullptr;
  };

  static std::shared_ptr<ManagedStream> create(Context context, std::string sd_hash, ManagedStreamOptions options = {});
  ~ManagedStream();
  ManagedStream(const ManagedStream&) = delete;
  ManagedStream& operator=(const ManagedStream&) = delete;

  // Starts the downloader within `timeout` (download_timeout by default; DownloadSDTimeoutError
  // after), the idle watch, and the file row when there is none (with save_now, under the next
  // free name in the download folder).
  Awaitable<void> start(std::optional<double> timeout = std::nullopt, bool save_now = false);
  // stop_tasks(), then finished (when asked) or stopped (when running).
  Awaitable<void> stop(bool finished = false);
  // Cancels the save, stops the downloader; the status stays.
  void stop_tasks();
  // Saves the plaintext under the next free name for (file_name, else the chosen name, else the
  // suggested one) in (download_directory, else the current one, else download_dir). Returns
  // once writing has started; a save that does not start within download_timeout stops the
  // stream. Any name becomes one sanitised file name directly in the folder (its last
  // component, shortened when too long). ValueError "no directory to download to".
  Awaitable<void> save_file(std::optional<std::string> file_name = std::nullopt,
                            std::optional<std::string> download_directory = std::nullopt);
  // How a range request on this stream is answered (after start(): the descriptor is needed).
  // The claim's stated size, when it has one, is the size. ValueError for an implausible one.
  RangeAnswer plan_range(std::optional<std::string_view> range_header) const;
  // Sends a 206 answer's body through `write`: the blobs holding the range, read through the
  // decrypted-blob cache, zeros past the plaintext's end. Counts as streaming meanwhile.
  using BodyWriter = std::function<Awaitable<void>(std::span<const std::uint8_t>)>;
  Awaitable<void> send_range(RangeAnswer answer, BodyWriter write);

  // One of the three status values, written to the file row. ValueError otherwise.
  Awaitable<void> update_status(std::string status);

  const std::string& sd_hash() const noexcept { return sd_hash_; }
  const std::string& status() const noexcept { return status_; }
  bool running() const noexcept { return status_ == STATUS_RUNNING; }
  bool finished() const noexcept { return status_ == STATUS_FINISHED; }
  const std::string& download_id() const noexcept { return download_id_; }
  const std::optional<std::string>& download_directory() const noexcept { return download_directory_; }
  // The chosen name, else the suggested one (once the descriptor is known).
  std::optional<std::string> file_name() const;
  std::optional<std::filesystem::path> full_path() const;
  bool output_file_exists() const;
  std::uint64_t written_bytes() const;
  // The descriptor's suggested name trimmed, else the claim's source name, sanitised.
  std::string suggested_file_name() const;
  const std::optional<StreamDescriptor>& descriptor() const noexcept { return downloader_.descriptor(); }
  const std::optional<storage::StoredContentClaim>& claim() const noexcept { return claim_; }
  void set_claim(storage::StoredContentClaim claim) { claim_ = std::move(claim); }
  std::optional<std::int64_t> rowid() const noexcept { return rowid_; }
  std::optional<std::int64_t> added_on() const noexcept { return added_on_; }
  const std::optional<std::vector<std::uint8_t>>& content_fee() const noexcept { return content_fee_; }
  StreamDownloader& downloader() noexcept { return downloader_; }
  // The output file holds at least the descriptor's least decrypted length.
  bool completed() const;
  std::size_t blobs_in_stream() const;
  std::size_t blobs_completed() const;
  bool fully_reflected() const noexcept { return reflector_state_.fully_reflected; }
  void set_fully_reflected(bool reflected) noexcept { reflector_state_.fully_reflected = reflected; }
  bool uploading_to_reflector() const noexcept { return reflector_state_.uploading_to_reflector; }
  // What a reflector upload updates as it goes.
  reflector::ReflectorUploadState& reflector_state() noexcept { return reflector_state_; }

  // Flags tasks wait on.
  utils::Event& started_writing() noexcept { return started_writing_; }
  utils::Event& finished_writing() noexcept { return finished_writing_; }
  utils::Event& finished_write_attempt() noexcept { return finished_write_attempt_; }
  bool saving() const noexcept { return saving_; }
  bool streaming() const noexcept { return streaming_ > 0; }
  // A range response opens or closes (the HTTP route counts them).
  void streaming_started() noexcept { ++streaming_; }
  void streaming_ended() noexcept {
    if (streaming_ > 0) --streaming_;
  }
  bool is_running_downloader() const noexcept { return running_; }

  struct Tasks;

 private:
  ManagedStream(Context context, std::string sd_hash, ManagedStreamOptions options);
  Awaitable<void> idle_watch();
  Awaitable<void> save_task(std::filesystem::path output);
  std::string log_name() const;

  Context context_;
  std::string sd_hash_;
  std::optional<std::string> download_directory_;
  std::optional<std::string> file_name_;
  std::string status_;
  std::optional<storage::StoredContentClaim> claim_;
  std::optional<std::int64_t> rowid_;
  std::optional<std::int64_t> added_on_;
  std::optional<std::vector<std::uint8_t>> content_fee_;
  std::string download_id_;
  StreamDownloader downloader_;
  bool running_ = false;
  bool saving_ = false;
  reflector::ReflectorUploadState reflector_state_;
  int streaming_ = 0;
  utils::Event started_writing_, finished_writing_, finished_write_attempt_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace vorn::stream
