/*
 * Implements the blob objects declared in blob.h: the on-disk BlobFile and the in-memory
 * BlobBuffer, which share AbstractBlob's bookkeeping of open writers, open readers and the
 * verified and store-failed events. Downloaded bytes arrive through a HashBlobWriter whose settled
 * future leads to on_writer_settled, then save_verified_blob, which spawns write_bytes on the loop
 * and ends in mark_verified or store_failed. This node's own encryption output enters instead
 * through create_from_unencrypted and adopt_verified_file. Blocking work (reading, hashing,
 * writing, renaming files) goes to the files executor through run_blocking with copies of paths,
 * hashes and bytes, and a WriteTicket lets delete_blob call off a file write still in progress.
 */
#include "blob/blob.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "blob/blob_file_io.h"
#include "blob/blob_hash.h"
#include "error/errors.h"
#include "utils/exceptions.h"
#include "utils/hex.h"
#include "utils/log.h"
#include "utils/run_blocking.h"

namespace vorn::blob {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const auto& logger() {
  static const auto instance = log::get("vorn.blob");
  return instance;
}

// Wall-clock seconds, used as added_on when the caller passes none.
std::int64_t now_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// First eight characters, for log and error texts; substr returns a shorter hash whole.
std::string short_hash(const std::string& blob_hash) { return blob_hash.substr(0, 8); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// BlobReader

BlobReader::BlobReader(std::weak_ptr<AbstractBlob> blob, fs::path path, SharedBytes bytes)
    : blob_(std::move(blob)), path_(std::move(path)), bytes_(std::move(bytes)) {}

// Unlists this reader only while the blob still exists; forget_reader also calls reader_done, so a
// BlobBuffer drops its bytes as soon as its reader goes away.
BlobReader::~BlobReader() {
  if (auto blob = blob_.lock()) blob->forget_reader(this);
}

// A closed reader always throws; an in-memory reader returns a copy of the shared bytes; a file
// reader reads the file from disk, capped at MAX_BLOB_SIZE, blocking the caller.
Bytes BlobReader::read_all() const {
  if (closed_) throw error::IOError("I/O operation on closed file");
  if (bytes_) return *bytes_;
  return read_file_bytes(path_, MAX_BLOB_SIZE);
}

// ---------------------------------------------------------------------------------------------
// AbstractBlob

AbstractBlob::AbstractBlob(BlobExecutors executors, std::string blob_hash, std::optional<std::int64_t> length,
                           BlobCompletedCallback completed_callback, std::optional<fs::path> blob_directory,
                           std::optional<std::int64_t> added_on, bool is_mine)
    : blob_hash_(std::move(blob_hash)),
      completed_callback_(std::move(completed_callback)),
      blob_directory_(std::move(blob_directory)),
      added_on_(added_on.value_or(now_seconds())),
      is_mine_(is_mine),
      executors_(std::move(executors)) {
  // The hash is checked before anything else, so every constructed blob has a valid name; the
  // length goes through set_length, so an out-of-range value is only logged and the length stays
  // unknown.
  if (!is_valid_blobhash(blob_hash_)) throw error::InvalidBlobHashError(blob_hash_);
  if (length) set_length(*length);
}

// Closing here cancels the remaining writers and marks readers closed; their weak pointers no
// longer lock once destruction has begun, so reader destructors do not call back into this blob.
AbstractBlob::~AbstractBlob() {
  if (!writers_.empty() || !readers_.empty()) {
    VLOG_WARNING(logger(), "{} not closed before being garbage collected", blob_hash_);
    close();
  }
}

// Three outcomes: the same known length returns quietly; an unknown length within 0..MAX_BLOB_SIZE
// is taken; anything else only warns. Example: length_ 100 and n 100 returns; length_ 100 and n
// 200 warns and keeps 100; unknown and n -1 warns and stays unknown.
void AbstractBlob::set_length(std::int64_t n) {
  if (length_ && static_cast<std::int64_t>(*length_) == n) return;
  if (!length_ && n >= 0 && static_cast<std::uint64_t>(n) <= MAX_BLOB_SIZE) {
    length_ = static_cast<std::uint64_t>(n);
    return;
  }
  VLOG_WARNING(logger(), "Got an invalid length. Previous length: {}, Invalid length: {}",
               length_ ? std::to_string(*length_) : std::string("None"), n);
}

std::shared_ptr<HashBlobWriter> AbstractBlob::get_blob_writer(std::optional<std::string> peer_address,
                                                              std::optional<std::uint16_t> peer_port) {
  // Writers are keyed by peer; a local producer is the key with neither address nor port. Only a
  // still-open writer under the same key is refused: a closed one is replaced below.
  WriterKey key{std::move(peer_address), peer_port};
  if (auto found = writers_.find(key); found != writers_.end() && !found->second->closed()) {
    throw error::IOError("attempted to download blob twice from " + key.address.value_or("None") + ":" +
                         (key.port ? std::to_string(*key.port) : std::string("None")));
  }
  // A new attempt: waiters of the store hear of its outcome, not of an earlier failure.
  if (!writing_) store_started();
  // Shared between the new writer, which settles it, and the settle callback registered below.
  utils::SharedFuture<SharedBytes> finished;
  // The length getter holds only a weak pointer, so the writer never keeps the blob alive; it
  // reads length_ at each call, so a later set_length is seen, and it yields nullopt once the blob
  // is gone.
  std::weak_ptr<AbstractBlob> weak_blob = weak_from_this();
  auto writer = std::make_shared<HashBlobWriter>(
      blob_hash_, [weak_blob]() -> std::optional<std::uint64_t> {
        auto blob = weak_blob.lock();
        return blob ? blob->length_ : std::nullopt;
      },
      finished, HashBlobWriter::Executors{executors_.loop, executors_.files});
  writers_[key] = writer;
  std::weak_ptr<HashBlobWriter> weak_writer = writer;
  // Both pointers are weak: on settling, the writer's handle is closed if the writer still exists,
  // and the blob hears of the outcome only if it still exists.
  finished.on_settled([weak_blob, weak_writer, key, finished] {
    auto writer = weak_writer.lock();
    if (writer) writer->close_handle();
    if (auto blob = weak_blob.lock()) blob->on_writer_settled(key, writer, finished);
  });
  return writer;
}

void AbstractBlob::on_writer_settled(const WriterKey& key, const std::shared_ptr<HashBlobWriter>& writer,
                                     const utils::SharedFuture<SharedBytes>& finished) {
  // Keeps the blob alive until this method returns, whatever the handles it closes and the store
  // it starts let go of.
  auto self = shared_from_this();
  // A null writer (already destroyed) removes whatever entry the key has; a different writer under
  // the same key is a newer attempt from that peer and stays.
  if (auto found = writers_.find(key); found != writers_.end() && (!writer || found->second == writer))
    writers_.erase(found);
  if (finished.has_value()) {
    // First verified writer wins: the others are cancelled and the bytes stored once.
    auto others = std::move(writers_);
    writers_.clear();
    for (auto& [other_key, other] : others) other->close_handle();
    save_verified_blob(finished.get());
    return;
  }
  // A cancelled future is neither logged nor counted as a failure; the blob stays as it was.
  if (finished.cancelled()) return;
  // Rethrowing the stored exception lets the catch clauses sort it by type; only hash and data
  // errors are logged.
  try {
    std::rethrow_exception(finished.exception());
  } catch (const error::InvalidBlobHashError& e) {
    VLOG_WARNING(logger(), "writer error downloading {}: {}", short_hash(blob_hash_), e.what());
  } catch (const error::InvalidDataError& e) {
    VLOG_WARNING(logger(), "writer error downloading {}: {}", short_hash(blob_hash_), e.what());
  } catch (...) {
    // Cancelled downloads and time-outs leave the blob as it was.
  }
}

// Only a verified blob is readable. The reader is listed by raw pointer; its destructor removes it
// through forget_reader, or close() marks it closed and empties the list.
std::unique_ptr<BlobReader> AbstractBlob::reader_context() {
  if (!is_readable()) {
    throw error::IOError(std::string(kind()) + " is not readable (" + std::to_string(readers_.size()) +
                         " readers, " + std::to_string(writers_.size()) + " writers)");
  }
  auto reader = open_reader();
  readers_.push_back(reader.get());
  return reader;
}

// reader_done runs even when the reader was no longer listed, for example after close() cleared
// the list.
void AbstractBlob::forget_reader(BlobReader* reader) {
  auto found = std::find(readers_.begin(), readers_.end(), reader);
  if (found != readers_.end()) readers_.erase(found);
  reader_done();
}

// writing_ makes is_writeable false and makes save_verified_blob return while the bytes are
// stored; it is reset on success and on failure alike. The blob is not marked verified.
Awaitable<void> AbstractBlob::write_blob(SharedBytes bytes) {
  if (!is_writeable()) throw error::IOError("cannot open blob for writing");
  auto self = shared_from_this();
  writing_ = true;
  try {
    co_await write_bytes(std::move(bytes));
  } catch (...) {
    writing_ = false;
    throw;
  }
  writing_ = false;
}

// Returns quietly when already verified or while any store runs. store_started comes before the
// writeable check, so even a store that cannot start replaces an earlier error seen by
// wait_stored.
void AbstractBlob::save_verified_blob(SharedBytes bytes) {
  if (get_is_verified() || writing_) return;
  store_started();
  if (!is_writeable()) {
    store_failed(std::make_exception_ptr(
        error::IOError(std::string(kind()) + " " + short_hash(blob_hash_) + " cannot be written")));
    return;
  }
  writing_ = true;
  // Published through bytes_in_hand and used by decrypt while the detached store runs; cleared
  // when the store ends either way.
  in_hand_ = bytes;
  auto self = shared_from_this();
  asio::co_spawn(
      executors_.loop,
      [self, bytes = std::move(bytes)]() mutable -> Awaitable<void> {
        // Taken before the bytes are moved into write_bytes.
        const auto length = bytes->size();
        try {
          co_await self->write_bytes(std::move(bytes));
        } catch (...) {
          // Stored bytes that are not there must never be offered to peers: stay unverified.
          self->writing_ = false;
          self->in_hand_.reset();
          VLOG_WARNING(logger(), "failed to store blob {}: {}", short_hash(self->blob_hash_),
                       utils::describe(std::current_exception()));
          self->store_failed(std::current_exception());
          co_return;
        }
        // The bytes hashed to the name: their length is the blob's, whatever anyone announced.
        self->length_ = length;
        self->in_hand_.reset();
        self->mark_verified();
      },
      asio::detached);
}

// Clears the previous error and event, so wait_stored waits for the outcome of this attempt.
void AbstractBlob::store_started() {
  store_error_ = nullptr;
  store_failed_.clear();
}

// The error is set before the event, so a waiter woken by the event always finds it.
void AbstractBlob::store_failed(std::exception_ptr error) {
  store_error_ = std::move(error);
  store_failed_.set();
}

// Verified returns at once; otherwise it waits for either event unless a failure is already
// recorded. After waking, verified wins over a failure, and a failure with no stored exception
// becomes a generic IOError.
Awaitable<void> AbstractBlob::wait_stored() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto self = shared_from_this();
  if (verified_.is_set()) co_return;
  if (!store_failed_.is_set()) co_await (verified_.wait() || store_failed_.wait());
  if (verified_.is_set()) co_return;
  if (store_error_) std::rethrow_exception(store_error_);
  throw error::IOError("blob " + short_hash(blob_hash_) + " was not stored");
}

// The event is set before the callback runs, so the callback sees a readable blob; it receives
// this blob as a shared pointer.
void AbstractBlob::mark_verified() {
  verified_.set();
  writing_ = false;
  if (!completed_callback_) return;
  try {
    completed_callback_(shared_from_this());
  } catch (...) {
    // The bytes are stored either way; a failing listener must not undo that.
    VLOG_ERROR(logger(), "blob completion callback failed for {}: {}", short_hash(blob_hash_),
               utils::describe(std::current_exception()));
  }
}

// Both containers are moved out before use, so reader destructors and writer callbacks that run
// later find nothing to remove. Closed readers make read_all throw; verified_ is untouched.
void AbstractBlob::close() {
  auto writers = std::move(writers_);
  writers_.clear();
  for (auto& [key, writer] : writers) writer->close_handle();
  auto readers = std::move(readers_);
  readers_.clear();
  for (auto* reader : readers) reader->closed_ = true;
}

// Order: close writers and readers, drop bytes in hand, then forget verification and length.
// writing_ is not reset here.
void AbstractBlob::delete_blob() {
  close();
  in_hand_.reset();
  verified_.clear();
  length_.reset();
}

// The reader is held across the co_await, so the blob counts as being read; for a BlobBuffer its
// destruction when this coroutine ends calls reader_done, which consumes the bytes.
Awaitable<Bytes> AbstractBlob::read_bytes() {
  auto self = shared_from_this();
  auto reader = reader_context();
  if (reader->bytes_) co_return *reader->bytes_;
  auto read = [path = reader->path_] { return read_file_bytes(path, MAX_BLOB_SIZE); };
  auto bytes = co_await utils::run_blocking(executors_.files, std::move(read));
  co_return bytes;
}

// Source order: the given bytes, then the bytes in hand, then the stored bytes. In-hand bytes are
// decrypted with their own size, and read_in_hand then lets a BlobBuffer drop them; stored bytes
// use length_, or 0 when it is unknown.
Awaitable<Bytes> AbstractBlob::decrypt(Bytes key, Bytes iv, SharedBytes bytes) {
  auto self = shared_from_this();
  if (!bytes) bytes = in_hand_;
  if (bytes) {
    auto work = [bytes, key = std::move(key), iv = std::move(iv)] {
      return decrypt_blob_bytes(*bytes, bytes->size(), key, iv);
    };
    auto plaintext = co_await utils::run_blocking(executors_.files, std::move(work));
    read_in_hand(bytes);
    co_return plaintext;
  }
  auto data = co_await read_bytes();
  const auto length = length_.value_or(0);
  auto work = [data = std::move(data), length, key, iv] { return decrypt_blob_bytes(data, length, key, iv); };
  auto plaintext = co_await utils::run_blocking(executors_.files, std::move(work));
  co_return plaintext;
}

// ---------------------------------------------------------------------------------------------
// BlobFile

BlobFile::BlobFile(BlobExecutors executors, std::string blob_hash, fs::path blob_directory,
                   std::optional<std::int64_t> length, BlobCompletedCallback completed_callback,
                   std::optional<std::int64_t> added_on, bool is_mine)
    : AbstractBlob(std::move(executors), std::move(blob_hash), length, std::move(completed_callback),
                   blob_directory, added_on, is_mine) {
  // The error_code overload makes a failed stat count as "not a directory" instead of throwing.
  std::error_code ec;
  if (blob_directory.empty() || !fs::is_directory(blob_directory, ec))
    throw error::IOError("invalid blob directory '" + blob_directory.string() + "'");
  file_path_ = blob_directory / blob_hash_;
  check_existing_file();
}

// A missing or non-regular file, or an unreadable size, yields nothing. A nonzero expected length
// that differs from the size leads to a full hash: a mismatch unlinks the file and reports
// removed; a match, or no size conflict, reports verified with the file's size. Example: length
// 100 and a 120-byte file that hashes to its name gives verified, length 120.
ExistingBlobFile inspect_existing_blob_file(const fs::path& path, const std::string& blob_hash,
                                            std::optional<std::int64_t> length) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return {};
  const auto file_size = fs::file_size(path, ec);
  if (ec) return {};
  // An expected length of 0 counts as no expectation, as in check_existing_file.
  if (length && *length != 0 && static_cast<std::uint64_t>(*length) != file_size) {
    VLOG_WARNING(logger(), "expected {} to be {} bytes, file has {}", blob_hash, *length, file_size);
    // Lengths come from descriptors anyone can write: only the file's own hash may condemn it.
    std::string actual_hash;
    try {
      actual_hash = hash_file(path);
    } catch (const error::Error& e) {
      // Not knowing is no proof: the file stays, unverified until it can be read.
      VLOG_WARNING(logger(), "cannot check blob file {}: {}", blob_hash, e.what());
      return {};
    }
    if (actual_hash != blob_hash) {
      ::unlink(path.c_str());
      return {.removed = true};
    }
  }
  return {.verified = true, .length = file_size};
}

// Runs inside the constructor with stat calls only. A size that agrees, or no known length, takes
// the file as verified at its size; a conflict only sets the flag that create() acts on.
void BlobFile::check_existing_file() {
  std::error_code ec;
  const auto status = fs::status(file_path_, ec);
  if (ec || !fs::is_regular_file(status)) return;
  const auto file_size = fs::file_size(file_path_, ec);
  if (ec) return;
  if (length_ && *length_ != 0 && *length_ != file_size) {
    recheck_needed_ = true;  // hashing 2 MB is no work for the loop: see start_recheck
    return;
  }
  length_ = file_size;
  verified_.set();
}

// The check captures copies and runs on the files executor. Its result is applied only if the blob
// still exists, has not been verified meanwhile and is not being written, since those carry newer
// knowledge. Removed forgets the length so a download can set it; verified takes the file's size.
void BlobFile::start_recheck() {
  auto check = [path = file_path_, hash = blob_hash_, length = length_] {
    return inspect_existing_blob_file(path, hash, length ? std::optional<std::int64_t>(*length) : std::nullopt);
  };
  std::weak_ptr<AbstractBlob> weak = weak_from_this();
  asio::co_spawn(
      executors_.loop,
      [weak, files = executors_.files, check = std::move(check)]() -> Awaitable<void> {
        const auto found = co_await utils::run_blocking(files, check);
        // The weak pointer was taken from this BlobFile, so the static cast matches the object's
        // type.
        auto self = std::static_pointer_cast<BlobFile>(weak.lock());
        if (!self || self->get_is_verified() || self->writing_) co_return;
        if (found.removed) {
          self->length_.reset();
        } else if (found.verified) {
          self->length_ = found.length;
          self->verified_.set();
        }
      },
      asio::detached);
}

// The factory exists because start_recheck needs weak_from_this, which is empty while the
// constructor runs.
std::shared_ptr<BlobFile> BlobFile::create(BlobExecutors executors, std::string blob_hash, fs::path blob_directory,
                                           std::optional<std::int64_t> length, BlobCompletedCallback completed_callback,
                                           std::optional<std::int64_t> added_on, bool is_mine) {
  auto blob = std::make_shared<BlobFile>(std::move(executors), std::move(blob_hash), std::move(blob_directory), length,
                                         std::move(completed_callback), added_on, is_mine);
  if (blob->recheck_needed_) blob->start_recheck();
  return blob;
}

// Not writeable while a write runs or once any file has the hash name; an error from exists counts
// as no file.
bool BlobFile::is_writeable() const {
  if (writing_) return false;
  std::error_code ec;
  return !fs::exists(file_path_, ec);
}

// A file under the hash name refuses new writers even while it is unverified awaiting a re-hash.
std::shared_ptr<HashBlobWriter> BlobFile::get_blob_writer(std::optional<std::string> peer_address,
                                                          std::optional<std::uint16_t> peer_port) {
  std::error_code ec;
  if (fs::exists(file_path_, ec)) throw error::IOError("File already exists '" + file_path_.string() + "'");
  return AbstractBlob::get_blob_writer(std::move(peer_address), peer_port);
}

// Base delete first (close, unverify), then cancel the ticket, then unlink, so a rename that
// already happened is undone by the unlink.
void BlobFile::delete_blob() {
  AbstractBlob::delete_blob();
  // After cancel() the worker has either renamed (and the unlink below removes the file) or
  // never will.
  if (write_ticket_) write_ticket_->cancel();
  write_ticket_.reset();
  ::unlink(file_path_.c_str());
}

// blob_directory_ is always set for a BlobFile, since its constructor passes the directory to the
// base. The ticket is stored so delete_blob can cancel it, and cleared only if no later write
// replaced it.
Awaitable<void> BlobFile::write_bytes(SharedBytes bytes) {
  auto directory = *blob_directory_;
  auto hash = blob_hash_;
  auto ticket = std::make_shared<WriteTicket>();
  write_ticket_ = ticket;
  auto work = [directory, hash, bytes, ticket] { write_blob_file_atomically(directory, hash, *bytes, ticket.get()); };
  // The failure is captured rather than handled in the catch clause, so the ticket is cleared on
  // every path before it is rethrown.
  std::exception_ptr failure;
  try {
    co_await utils::run_blocking(executors_.files, std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (write_ticket_ == ticket) write_ticket_.reset();
  if (failure) std::rethrow_exception(failure);
  // Renamed just before a delete, which removed the file again.
  if (ticket->cancelled()) throw error::IOError("blob " + short_hash(blob_hash_) + " was deleted while being stored");
}

// An already verified or unwriteable blob just removes the temporary file off the loop. Otherwise
// the move mirrors write_bytes with its own ticket and, when done, marks the blob verified without
// re-hashing the file.
Awaitable<void> BlobFile::adopt_verified_file(fs::path temporary_file) {
  auto self = shared_from_this();
  if (get_is_verified() || !is_writeable()) {
    auto work = [temporary_file] { ::unlink(temporary_file.c_str()); };
    co_await utils::run_blocking(executors_.files, std::move(work));
    co_return;
  }
  writing_ = true;
  auto destination = file_path_;
  auto ticket = std::make_shared<WriteTicket>();
  write_ticket_ = ticket;
  std::exception_ptr failure;
  try {
    auto work = [temporary_file, destination, ticket] {
      sync_and_move_into_place(temporary_file, destination, ticket.get());
    };
    co_await utils::run_blocking(executors_.files, std::move(work));
  } catch (...) {
    failure = std::current_exception();
  }
  if (write_ticket_ == ticket) write_ticket_.reset();
  // A cancelled ticket after a successful move means a delete came in between, so the store counts
  // as failed.
  if (!failure && ticket->cancelled())
    failure = std::make_exception_ptr(
        error::IOError("blob " + short_hash(blob_hash_) + " was deleted while being stored"));
  if (failure) {
    writing_ = false;
    std::rethrow_exception(failure);
  }
  mark_verified();
}

// A file reader carries the path only; its bytes are read when asked for.
std::unique_ptr<BlobReader> BlobFile::open_reader() {
  return std::unique_ptr<BlobReader>(new BlobReader(weak_from_this(), file_path_, nullptr));
}

// total comes from length_, so an unknown length sends nothing and returns 0. Partial sends
// advance the kernel-updated offset; EINTR retries; EAGAIN waits until the socket is writable; 0
// or another error ends the loop and gives -1. Example: total 2097152 with a first send of 65536
// loops on from offset 65536.
Awaitable<std::int64_t> BlobFile::sendfile(asio::ip::tcp::socket& socket) {
  if (!is_readable()) throw error::IOError("blob files cannot be read");
  auto self = shared_from_this();
  auto reader = reader_context();
  const std::uint64_t total = length_.value_or(0);
  const int file = ::open(file_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) co_return -1;
  std::uint64_t sent = 0;
  try {
    socket.native_non_blocking(true);
    off_t offset = 0;
    while (sent < total) {
      const ssize_t n = ::sendfile(socket.native_handle(), file, &offset, total - sent);
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) break;  // the file is shorter than its length
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) break;
      co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::use_awaitable);
    }
  } catch (...) {
    ::close(file);
    // Cancellation propagates after the file is closed; any other failure returns -1.
    if (utils::is_cancellation(std::current_exception())) throw;
    co_return -1;
  }
  ::close(file);
  co_return sent == total ? static_cast<std::int64_t>(sent) : -1;
}

// The directory and key/iv are checked before any work; encryption writes a synced temporary file
// on the files executor, which create_from_encrypted_file then moves into place.
Awaitable<BlobInfo> BlobFile::create_from_unencrypted(BlobExecutors executors, fs::path blob_directory, Bytes key,
                                                      Bytes iv, Bytes plaintext, std::int64_t blob_num,
                                                      std::optional<std::int64_t> added_on, bool is_mine,
                                                      BlobCompletedCallback completed_callback) {
  std::error_code ec;
  if (!fs::is_directory(blob_directory, ec))
    throw error::IOError("cannot create blob in directory: '" + blob_directory.string() + "'");
  check_key_and_iv(key, iv);
  auto work = [blob_directory, key, iv, plaintext = std::move(plaintext)] {
    return encrypt_to_temporary_blob_file(blob_directory, key, iv, plaintext.size(), memory_source(plaintext));
  };
  auto encrypted = co_await utils::run_blocking(executors.files, std::move(work));
  auto info = co_await create_from_encrypted_file(std::move(executors), std::move(blob_directory), std::move(encrypted),
                                                  blob_num, utils::hex_encode(iv), added_on, is_mine,
                                                  std::move(completed_callback));
  co_return info;
}

Awaitable<BlobInfo> BlobFile::create_from_encrypted_file(BlobExecutors executors, fs::path blob_directory,
                                                         EncryptedBlobFile encrypted, std::int64_t blob_num,
                                                         std::string iv_hex, std::optional<std::int64_t> added_on,
                                                         bool is_mine, BlobCompletedCallback completed_callback) {
  // The blob is created with the encrypted length; if a verified file already exists,
  // adopt_verified_file only unlinks the temporary file and wait_verified returns at once.
  auto blob = create(std::move(executors), encrypted.blob_hash, std::move(blob_directory),
                     static_cast<std::int64_t>(encrypted.length), std::move(completed_callback), added_on, is_mine);
  co_await blob->adopt_verified_file(encrypted.temporary_file);
  co_await blob->wait_verified();
  co_return BlobInfo{blob->blob_hash(), blob_num, static_cast<std::int64_t>(encrypted.length), std::move(iv_hex),
                     blob->added_on(), is_mine};
}

// ---------------------------------------------------------------------------------------------
// BlobBuffer

BlobBuffer::BlobBuffer(BlobExecutors executors, std::string blob_hash, std::optional<std::int64_t> length,
                       BlobCompletedCallback completed_callback, std::optional<fs::path> blob_directory,
                       std::optional<std::int64_t> added_on, bool is_mine)
    : AbstractBlob(std::move(executors), std::move(blob_hash), length, std::move(completed_callback),
                   std::move(blob_directory), added_on, is_mine) {}

// Only a buffer still holding bytes is deleted; the virtual call in a destructor resolves to
// BlobBuffer::delete_blob, and the emptied lists then keep the base destructor from warning.
BlobBuffer::~BlobBuffer() {
  if (bytes_) delete_blob();
}

std::shared_ptr<BlobBuffer> BlobBuffer::create(BlobExecutors executors, std::string blob_hash,
                                               std::optional<std::int64_t> length,
                                               BlobCompletedCallback completed_callback,
                                               std::optional<fs::path> blob_directory,
                                               std::optional<std::int64_t> added_on, bool is_mine) {
  return std::make_shared<BlobBuffer>(std::move(executors), std::move(blob_hash), length,
                                      std::move(completed_callback), std::move(blob_directory), added_on, is_mine);
}

// Also drops the bytes, which the base delete does not know of.
void BlobBuffer::delete_blob() {
  AbstractBlob::delete_blob();
  bytes_.reset();
}

// A buffer is stored once; a second store throws. co_return makes this body a coroutine.
Awaitable<void> BlobBuffer::write_bytes(SharedBytes bytes) {
  if (bytes_) throw error::IOError("already have bytes for blob");
  bytes_ = std::move(bytes);
  co_return;
}

// The reader shares the buffer's bytes pointer.
std::unique_ptr<BlobReader> BlobBuffer::open_reader() {
  if (!is_readable() || !bytes_) throw error::IOError("cannot open blob for reading");
  return std::unique_ptr<BlobReader>(new BlobReader(weak_from_this(), {}, bytes_));
}

// Runs for every reader that goes away, so after any read the buffer is empty and no longer
// readable.
void BlobBuffer::reader_done() {
  bytes_.reset();
  verified_.clear();
}

// Drops the bytes only when the decrypted bytes are this buffer's own and no reader holds them.
void BlobBuffer::read_in_hand(const SharedBytes& bytes) {
  if (bytes_ && bytes_ == bytes && readers_.empty()) reader_done();
}

// async_write either writes every byte or throws; the reader lives until return, and its
// destruction then consumes the buffer.
Awaitable<std::int64_t> BlobBuffer::sendfile(asio::ip::tcp::socket& socket) {
  if (!is_readable()) throw error::IOError("blob files cannot be read");
  auto self = shared_from_this();
  auto reader = reader_context();
  auto bytes = reader->bytes_;
  try {
    const auto sent = co_await asio::async_write(socket, asio::buffer(*bytes), asio::use_awaitable);
    co_return static_cast<std::int64_t>(sent);
  } catch (...) {
    if (utils::is_cancellation(std::current_exception())) throw;
    co_return -1;
  }
}

Awaitable<BlobInfo> BlobBuffer::create_from_unencrypted(BlobExecutors executors, Bytes key, Bytes iv, Bytes plaintext,
                                                        std::int64_t blob_num, std::optional<std::int64_t> added_on,
                                                        bool is_mine, BlobCompletedCallback completed_callback) {
  check_key_and_iv(key, iv);
  auto work = [key, iv, plaintext = std::move(plaintext)] { return encrypt_blob_bytes(key, iv, plaintext); };
  auto encrypted = co_await utils::run_blocking(executors.files, std::move(work));
  const auto length = static_cast<std::int64_t>(encrypted.ciphertext.size());
  // A buffer without a directory; the ciphertext goes through a local writer (no peer), whose
  // settle path stores it through save_verified_blob, after which wait_verified returns.
  auto blob = create(executors, encrypted.blob_hash, length, std::move(completed_callback), std::nullopt, added_on,
                     is_mine);
  auto writer = blob->get_blob_writer();
  writer->write(encrypted.ciphertext);
  co_await blob->wait_verified();
  co_return BlobInfo{blob->blob_hash(), blob_num, length, utils::hex_encode(iv), blob->added_on(), is_mine};
}

}  // namespace vorn::blob
