/*
 * Runs one stream's life: start() brings its downloader up within a time limit, records the file
 * row and launches an idle watch; save_file() picks a free name and launches save_task(), which
 * writes the decrypted blobs to disk with a few reads ahead; send_range() serves byte ranges from
 * cached plaintext. The save and idle tasks live in one task group and are cancelled by
 * stop_tasks() without being awaited, so both reach the stream through weak or shared pointers.
 * The running_, saving_ and streaming state tells the idle watch whether to stop, and three events
 * let save_file() learn how its save is going. start() must succeed before anything reads
 * descriptor().
 */
#include "stream/managed_stream.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "blob/manager/blob_manager.h"
#include "conf/config.h"
#include "error/errors.h"
#include "schema/claim.h"
#include "stream/descriptor/file_name.h"
#include "utils/exceptions.h"
#include "utils/hash.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/run_blocking.h"
#include "utils/task_group.h"
#include "utils/timeout.h"

namespace vorn::stream {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Each wait returns its own tag type, so two waits can be joined with || and whichever ends first
// ends the join.
template <typename Tag>
Awaitable<Tag> wait_event(utils::Event* event) {
  co_await event->wait();
  co_return Tag{};
}
struct Started {};
struct GaveUp {};

const auto& logger() {
  static const auto instance = log::get("vorn.stream.managed_stream");
  return instance;
}

// Returns an empty string when the text is only whitespace; "  a.mp4\n" gives "a.mp4".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A random identifier for analytics: 96 hex characters.
std::string random_download_id() { return utils::hex_encode(utils::sha384(utils::random_bytes(64))); }

// Content blobs fetched and decrypted ahead of the one being written, so the wire, the
// decryption and the file writes overlap; memory holds a few blobs at most.
constexpr std::size_t SAVE_READ_AHEAD = 3;

// One content blob's plaintext for the save, shared rather than copied on its way to the file.
Awaitable<std::shared_ptr<const blob::Bytes>> read_for_saving(StreamDownloader& downloader, blob::BlobInfo entry) {
  blob::Bytes plain = co_await downloader.read_blob(std::move(entry), CONNECTION_SAVING);
  co_return std::make_shared<const blob::Bytes>(std::move(plain));
}

// The save's output, open for the whole save. It goes through the page cache: the user reads
// it soon, and writing it past the cache would wait for the disk in the save's own path.
// Blocking: used on the files executor, shared with the write under way so a cancelled save
// never closes it under a worker.
class OutputFile {
 public:
  // O_TRUNC empties a file already at the path, and the mode is still narrowed by the process
  // umask; a failed open throws, so an object never holds a bad descriptor.
  explicit OutputFile(fs::path path) : path_(std::move(path)) {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("cannot create");
  }
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // write() may take only part of the buffer, so the loop resumes at the offset reached; EINTR is
  // retried, and a zero-byte write counts as failure so the loop cannot spin.
  void append(const blob::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot write");
      done += static_cast<std::size_t>(n);
    }
  }
  // Some file systems report a failed write only here.
  void close() {
    // fd_ becomes -1 before the close, so the destructor never closes the descriptor a second
    // time, even when this close throws.
    if (::close(std::exchange(fd_, -1)) != 0) fail("cannot write");
  }

 private:
  // The message joins the action, the path and strerror(errno), so it must run straight after the
  // failing system call.
  [[noreturn]] void fail(const char* what) const {
    throw error::IOError(std::string(what) + " " + path_.string() + ": " + std::strerror(errno));
  }
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

// A caller's or a stored name as one safe file name in the folder: its last component,
// sanitised and shortened like a suggested one.
static std::string plain_file_name(const std::string& name) {
  // Only text after the last '/' is kept: "a/b/c.mp4" becomes "c.mp4" before sanitising.
  std::string base = name;
  if (const auto slash = base.find_last_of('/'); slash != std::string::npos) base.erase(0, slash + 1);
  return sanitize_file_name(base);
}

// Blocking; for "movie.mp4" it tries "movie_1.mp4", "movie_2.mp4" and so on until a name is free;
// a failed existence check counts as free.
std::string next_free_file_name(const fs::path& directory, const std::string& name) {
  std::error_code ec;
  if (!fs::exists(directory / name, ec)) return name;
  const fs::path as_path(name);
  const std::string stem = as_path.stem().string(), extension = as_path.extension().string();
  for (int i = 1;; ++i) {
    std::string candidate = stem + "_" + std::to_string(i) + extension;
    if (!fs::exists(directory / candidate, ec)) return candidate;
  }
}

// The group owns the running tasks; save and idle keep handles so each can be cancelled or awaited
// on its own.
struct ManagedStream::Tasks {
  explicit Tasks(const asio::any_io_executor& loop) : group(loop) {}
  utils::TaskGroup group;
  std::optional<utils::Task<void>> save;
  std::optional<utils::Task<void>> idle;
};

// Streams are always owned by a shared_ptr, which the weak_from_this() and shared_from_this()
// calls in idle_watch and save_task rely on.
std::shared_ptr<ManagedStream> ManagedStream::create(Context context, std::string sd_hash, ManagedStreamOptions options) {
  return std::shared_ptr<ManagedStream>(new ManagedStream(std::move(context), std::move(sd_hash), std::move(options)));
}

// downloader_ is built from context_ and sd_hash_, so those members must be declared before it; a
// new random download id is made when none is stored.
ManagedStream::ManagedStream(Context context, std::string sd_hash, ManagedStreamOptions options)
    : context_(std::move(context)),
      sd_hash_(std::move(sd_hash)),
      download_directory_(std::move(options.download_directory)),
      file_name_(std::move(options.file_name)),
      status_(std::move(options.status)),
      claim_(std::move(options.claim)),
      rowid_(options.rowid),
      added_on_(options.added_on),
      content_fee_(std::move(options.content_fee)),
      download_id_(options.download_id.value_or(random_download_id())),
      downloader_(context_.config, context_.blob_manager, context_.storage, sd_hash_, std::move(options.descriptor),
                  context_.clock),
      tasks_(std::make_unique<Tasks>(context_.blob_manager.executors().loop)) {}

// Cancels the save and idle tasks and stops the downloader; nothing is awaited here.
ManagedStream::~ManagedStream() { stop_tasks(); }

// Without a claim the first six characters of the sd hash name the stream.
std::string ManagedStream::log_name() const {
  if (!claim_) return "(no claim) (sd hash " + sd_hash_.substr(0, 6) + "...)";
  return "vorn://" + claim_->claim_name + "#" + claim_->claim_id;
}

// An explicit name wins, then the one suggested once the descriptor is known; before that there is
// none.
std::optional<std::string> ManagedStream::file_name() const {
  if (file_name_) return file_name_;
  if (descriptor()) return suggested_file_name();
  return std::nullopt;
}

std::optional<fs::path> ManagedStream::full_path() const {
  const auto name = file_name();
  if (!download_directory_ || !name) return std::nullopt;
  // Only the base name: a name from a descriptor or a caller never leaves the folder.
  return fs::path(*download_directory_) / fs::path(*name).filename();
}

bool ManagedStream::output_file_exists() const {
  const auto path = full_path();
  std::error_code ec;
  return path && fs::is_regular_file(*path, ec);
}

// Zero when there is no path yet or the size cannot be read.
std::uint64_t ManagedStream::written_bytes() const {
  const auto path = full_path();
  if (!path) return 0;
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  return ec ? 0 : size;
}

// Complete once the file on disk is at least the descriptor's lower bound for the decrypted
// length.
bool ManagedStream::completed() const {
  return descriptor() && written_bytes() >= descriptor()->lower_bound_decrypted_length();
}

// Descriptor entries without a blob hash are not counted.
std::size_t ManagedStream::blobs_in_stream() const {
  if (!descriptor()) return 0;
  std::size_t count = 0;
  for (const auto& entry : descriptor()->blobs()) count += entry.blob_hash.has_value();
  return count;
}

std::size_t ManagedStream::blobs_completed() const {
  if (!descriptor()) return 0;
  const auto& held = context_.blob_manager.completed_blob_hashes();
  std::size_t count = 0;
  for (const auto& entry : descriptor()->blobs()) count += entry.blob_hash && held.contains(*entry.blob_hash);
  return count;
}

// The descriptor's trimmed name comes first; when it is empty the claim's source name is used, and
// either is sanitised.
std::string ManagedStream::suggested_file_name() const {
  std::string name;
  if (descriptor()) name = trimmed(descriptor()->suggested_file_name());
  if (name.empty() && claim_ && claim_->claim && claim_->claim->is_stream()) {
    schema::Claim claim = *claim_->claim;  // the views are for writing too
    name = claim.stream().source().name();
  }
  return sanitize_file_name(name);
}

// Sizes come from the hashed blobs; the claim's declared size joins only when it is above zero.
RangeAnswer ManagedStream::plan_range(std::optional<std::string_view> range_header) const {
  if (!descriptor()) throw error::ValueError("the stream's descriptor is not known yet");
  std::vector<std::uint64_t> lengths;
  for (const auto& entry : descriptor()->blobs())
    if (entry.blob_hash) lengths.push_back(static_cast<std::uint64_t>(entry.length));
  std::optional<std::uint64_t> claimed;
  if (claim_ && claim_->claim && claim_->claim->is_stream()) {
    schema::Claim claim = *claim_->claim;  // the views are for writing too
    if (claim.stream().has_source() && claim.stream().source().size() > 0) claimed = claim.stream().source().size();
  }
  return answer_range(range_header, stream_size(lengths, claimed), lengths.size());
}

// Only a 206 answer has a body. A piece longer than the plaintext left in its blob is padded with
// zeros: offset 100, count 50 and a 120-byte blob write 20 bytes, then 30 zeros.
Awaitable<void> ManagedStream::send_range(RangeAnswer answer, BodyWriter write) {
  if (answer.status != 206) co_return;
  std::vector<blob::BlobInfo> content;
  for (const auto& entry : descriptor()->blobs())
    if (entry.blob_hash) content.push_back(entry);
  streaming_started();
  // The guard ends streaming on every exit, including exceptions and cancellation, so the idle
  // watch never sees a stream that stays streaming after its request ended.
  struct Ended {
    ManagedStream* stream;
    ~Ended() { stream->streaming_ended(); }
  } ended{this};
  std::vector<std::uint8_t> zeros;
  for (const auto& piece : answer.pieces) {
    const auto plain = co_await downloader_.cached_read_blob(content.at(piece.blob));
    const std::uint64_t available = piece.offset < plain->size() ? plain->size() - piece.offset : 0;
    const std::uint64_t from_blob = std::min(available, piece.count);
    if (from_blob > 0) co_await write(std::span<const std::uint8_t>(plain->data() + piece.offset, from_blob));
    if (const auto padding = piece.count - from_blob; padding > 0) {
      zeros.assign(padding, 0);
      co_await write(zeros);
    }
  }
}

// Only the three known statuses are accepted; memory changes first, and storage follows only once
// the descriptor, and so the stream hash, is known.
Awaitable<void> ManagedStream::update_status(std::string status) {
  if (status != STATUS_RUNNING && status != STATUS_STOPPED && status != STATUS_FINISHED)
    throw error::ValueError("invalid stream status: " + status);
  status_ = status;
  if (descriptor()) co_await context_.storage.change_file_status(descriptor()->stream_hash(), std::move(status));
}

// running_ is set before the first await, so a second call made meanwhile returns at once. Any
// failure resets running_ and stops the downloader, and a timeout becomes DownloadSDTimeoutError.
Awaitable<void> ManagedStream::start(std::optional<double> timeout, bool save_now) {
  if (running_) co_return;
  VLOG_INFO(logger(), "start downloader for stream (sd hash: {})", sd_hash_);
  running_ = true;
  const double limit = timeout.value_or(context_.config.download_timeout());
  try {
    co_await utils::with_timeout(downloader_.start(context_.node, CONNECTION_PLAIN, true), context_.clock, limit);
  } catch (const error::TimeoutError&) {
    running_ = false;
    downloader_.stop();
    throw error::DownloadSDTimeoutError(sd_hash_);
  } catch (...) {
    running_ = false;
    downloader_.stop();
    throw;
  }
  // An earlier idle watch is cancelled so one watch at most runs per start.
  if (tasks_->idle) tasks_->idle->cancel();
  tasks_->idle = tasks_->group.add(idle_watch());

  const auto stream_hash = descriptor()->stream_hash();
  // A file row is made only once; a name and folder are chosen only when saving now and some
  // folder is known, otherwise both are stored empty.
  if (!co_await context_.storage.file_exists(sd_hash_)) {
    std::optional<std::string> name, directory;
    if (save_now && (download_directory_ || !context_.config.download_dir().empty())) {
      directory = download_directory_.value_or(context_.config.download_dir());
      // Captured by value, because the probe runs on the files executor after this frame may have
      // moved on.
      auto probe = [dir = *directory, wanted = plain_file_name(file_name_.value_or(suggested_file_name()))] {
        return next_free_file_name(dir, wanted);
      };
      name = co_await utils::run_blocking(context_.files, probe);
      file_name_ = name;
      download_directory_ = directory;
    }
    added_on_ = static_cast<std::int64_t>(context_.clock.time());
    rowid_ = co_await context_.storage.save_downloaded_file(stream_hash, name, directory, 0.0, content_fee_, added_on_);
  }
  if (status_ != STATUS_RUNNING) co_await update_status(STATUS_RUNNING);
}

// Synchronous: cancelling does not wait for the tasks to unwind.
void ManagedStream::stop_tasks() {
  if (tasks_->save) tasks_->save->cancel();
  if (tasks_->idle) tasks_->idle->cancel();
  downloader_.stop();
  running_ = false;
}

// stop(true) marks the stream finished; otherwise only a running stream becomes stopped, and any
// other status is kept.
Awaitable<void> ManagedStream::stop(bool finished) {
  stop_tasks();
  if (finished && status_ != STATUS_FINISHED) {
    co_await update_status(STATUS_FINISHED);
  } else if (status_ == STATUS_RUNNING) {
    co_await update_status(STATUS_STOPPED);
  }
}

Awaitable<void> ManagedStream::idle_watch() {
  // Cancelling the watch does not wait for it: a sleep that had already ended resumes it
  // after the stream may be gone, so it looks at the stream only through a weak pointer.
  const std::weak_ptr<ManagedStream> weak = weak_from_this();
  utils::Clock& clock = context_.clock;
  int idle = 0;
  // Ticks once a second; saving or streaming resets the count, and two idle ticks in a row (about
  // two seconds) stop the stream.
  for (;;) {
    {
      const auto self = weak.lock();
      if (!self || !self->running_) co_return;
    }
    co_await clock.sleep(1.0);
    const auto self = weak.lock();
    if (!self || !self->running_) co_return;
    if (self->saving_ || self->streaming()) {
      idle = 0;
      continue;
    }
    if (++idle < 2) continue;
    VLOG_INFO(logger(), "stopping inactive download for {} ({}...)", self->log_name(), self->sd_hash_.substr(0, 6));
    // Not from inside this task: stopping cancels it.
    auto stop_later = [self]() -> Awaitable<void> { co_await self->stop(); };
    // Spawned detached on the loop, so stop() cancels this task only after it has returned.
    asio::co_spawn(self->context_.blob_manager.executors().loop, std::move(stop_later), asio::detached);
    co_return;
  }
}

// Starts the stream with default limits, then cancels any save under way and waits for it,
// ignoring its error, so two saves never write at once.
Awaitable<void> ManagedStream::save_file(std::optional<std::string> file_name,
                                         std::optional<std::string> download_directory) {
  co_await start();
  if (tasks_->save && !tasks_->save->done()) {
    tasks_->save->cancel();
    try {
      co_await tasks_->save->wait();
    } catch (...) {
    }
  }
  // The folder is the argument, then the stream's own, then the configured download folder; the
  // name is the argument, then the stored one, then the suggested one.
  std::optional<std::string> directory = download_directory ? download_directory : download_directory_;
  if (!directory && !context_.config.download_dir().empty()) directory = context_.config.download_dir();
  if (!directory) throw error::ValueError("no directory to download to");
  const std::string wanted = plain_file_name(file_name ? *file_name : file_name_ ? *file_name_ : suggested_file_name());

  auto prepare = [dir = *directory, wanted] {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
      VLOG_WARNING(logger(), "download directory '{}' does not exist, attempting to make it", dir);
      // Makes only the last folder level; a failure throws out of the blocking call.
      fs::create_directory(dir);
    }
    return next_free_file_name(dir, wanted);
  };
  file_name_ = co_await utils::run_blocking(context_.files, prepare);
  download_directory_ = directory;
  const auto stream_hash = descriptor()->stream_hash();
  co_await context_.storage.change_file_download_dir_and_file_name(stream_hash, download_directory_, file_name_);
  co_await update_status(STATUS_RUNNING);
  // Both events are cleared before the new task starts, so the wait below cannot see a set left
  // over from an earlier save.
  started_writing_.clear();
  finished_write_attempt_.clear();
  tasks_->save = tasks_->group.add(save_task(*full_path()));

  // Until the first bytes are written, or the save gave up before.
  using namespace asio::experimental::awaitable_operators;
  bool timed_out = false;
  try {
    // Waits the configured download timeout for the first write or for the save to give up; a save
    // that failed returns normally here.
    co_await utils::with_timeout(wait_event<Started>(&started_writing_) || wait_event<GaveUp>(&finished_write_attempt_),
                                 context_.clock, context_.config.download_timeout());
  } catch (const error::TimeoutError&) {
    timed_out = true;
  }
  if (timed_out) {
    VLOG_WARNING(logger(), "timeout starting to write data for {}", log_name());
    // On timeout the save and the downloader are stopped and the stream is marked stopped.
    stop_tasks();
    co_await update_status(STATUS_STOPPED);
  }
}

Awaitable<void> ManagedStream::save_task(fs::path output) {
  // Cancelling a save does not wait for it: a file or database step that had already ended
  // resumes it later, so the stream stays alive until its save has unwound.
  const auto keep_alive = shared_from_this();
  VLOG_INFO(logger(), "save file for {} (sd hash {}...) -> {}", log_name(), sd_hash_.substr(0, 6), output.string());
  saving_ = true;
  finished_write_attempt_.clear();
  finished_writing_.clear();
  started_writing_.clear();
  const auto stream_hash = descriptor()->stream_hash();
  std::exception_ptr failure;
  try {
    auto create = [output] { return std::make_shared<OutputFile>(output); };
    auto file = co_await utils::run_blocking(context_.files, create);
    std::vector<blob::BlobInfo> content;
    for (const auto& entry : descriptor()->blobs())
      if (entry.blob_hash) content.push_back(entry);
    // Leaving the save cancels the reads still ahead.
    utils::TaskGroup reading(context_.blob_manager.executors().loop);
    std::deque<utils::Task<std::shared_ptr<const blob::Bytes>>> ahead;
    std::size_t next = 0;
    // Keeps up to SAVE_READ_AHEAD reads running: with five blobs, blob 0 starts reads 0–2, and
    // once it is taken the refill adds read 3.
    auto read_ahead = [&] {
      while (ahead.size() < SAVE_READ_AHEAD && next < content.size())
        ahead.push_back(reading.add(read_for_saving(downloader_, content[next++])));
    };
    for (std::size_t i = 0; i < content.size(); ++i) {
      VLOG_DEBUG(logger(), "write blob {}/{}", i + 1, content.size());
      read_ahead();
      auto plain = co_await ahead.front().wait();
      ahead.pop_front();
      read_ahead();
      auto append = [file, plain] { file->append(*plain); };
      co_await utils::run_blocking(context_.files, std::move(append));
      // Set after the first blob reaches the file, waking save_file().
      if (i == 0) started_writing_.set();
    }
    auto close = [file] { file->close(); };
    // The close comes before the finished status, so a write error seen only on close still fails
    // the save.
    co_await utils::run_blocking(context_.files, std::move(close));
    co_await update_status(STATUS_FINISHED);
    if (context_.events && claim_) context_.events->download_finished(download_id_, claim_->claim_name, sd_hash_);
    finished_writing_.set();
    VLOG_INFO(logger(), "finished saving file for {} (sd hash {}...) -> {}", log_name(), sd_hash_.substr(0, 6),
              output.string());
    co_await context_.storage.set_saved_file(stream_hash);
  } catch (...) {
    failure = std::current_exception();
  }
  // Any failure removes the partial file here directly.
  if (failure) {
    // One unlink: done here, since a cancelled task may not wait for a worker any more.
    std::error_code ec;
    if (fs::exists(output, ec)) {
      VLOG_WARNING(logger(), "removing incomplete download {} for {}", output.string(), sd_hash_);
      fs::remove(output, ec);
    }
    bool timed_out = false;
    try {
      std::rethrow_exception(failure);
    } catch (const error::TimeoutError&) {
      timed_out = true;
    } catch (...) {
    }
    // A timeout is absorbed: the downloader stops, the name and folder are forgotten in memory and
    // storage, and the stream is marked stopped; other failures are rethrown, and those that are
    // not cancellations are logged first.
    if (timed_out) {
      downloader_.stop();
      file_name_.reset();
      download_directory_.reset();
      try {
        co_await context_.storage.change_file_download_dir_and_file_name(stream_hash, std::nullopt, std::nullopt);
        co_await context_.storage.clear_saved_file(stream_hash);
        co_await update_status(STATUS_STOPPED);
      } catch (...) {
        VLOG_WARNING(logger(), "could not record the stopped download of {}", sd_hash_);
      }
      failure = nullptr;
    } else if (!utils::is_cancellation(failure)) {
      VLOG_ERROR(logger(), "unexpected error encountered writing file for stream {}: {}", sd_hash_,
                 utils::describe(failure));
    }
  }
  saving_ = false;
  // Set on every outcome, so a save_file() waiting for the first write always wakes.
  finished_write_attempt_.set();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vorn::stream
