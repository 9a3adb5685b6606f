#pragma once
// Blob objects: a blob stored as a file named by its hash in the blob directory (BlobFile),
// or held in memory and read once (BlobBuffer). Bytes reach a blob only through a
// HashBlobWriter, which verifies them against the blob's name, or from this node's own
// encryption of a file. A blob file never holds unverified bytes and is never half-written
// under its hash name: bytes go to a temporary file, are synced, then renamed.
//
// Blob objects live on the loop; file writes and reads run on the files executor.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "blob/blob_file_io.h"
#include "blob/blob_info.h"
#include "blob/crypt.h"
#include "blob/hash_blob_writer.h"
#include "utils/async_fwd.h"
#include "utils/event.h"

namespace vorn::blob {

using utils::Awaitable;

// Where blob work runs: the loop that owns blob objects, and a pool for file I/O.
struct BlobExecutors {
  boost::asio::any_io_executor loop;
  boost::asio::any_io_executor files;
};

class AbstractBlob;
using BlobPtr = std::shared_ptr<AbstractBlob>;
using BlobCompletedCallback = std::function<void(const BlobPtr&)>;

// The peer a writer takes bytes from; a local producer has neither address nor port.
struct WriterKey {
  std::optional<std::string> address;
  std::optional<std::uint16_t> port;
  auto operator<=>(const WriterKey&) const = default;
};

// Scoped access to a blob's stored bytes: listed in the blob's readers while it lives.
class BlobReader {
 public:
  ~BlobReader();
  BlobReader(const BlobReader&) = delete;
  BlobReader& operator=(const BlobReader&) = delete;

  // Blocking; IOError once the blob has closed this reader.
  Bytes read_all() const;
  bool closed() const noexcept { return closed_; }

 private:
  friend class AbstractBlob;
  friend class BlobFile;
  friend class BlobBuffer;
  BlobReader(std::weak_ptr<AbstractBlob> blob, std::filesystem::path path, SharedBytes bytes);

  std::weak_ptr<AbstractBlob> blob_;
  std::filesystem::path path_;  // a blob file's reader
  SharedBytes bytes_;           // an in-memory blob's reader
  bool closed_ = false;
};

class AbstractBlob : public std::enable_shared_from_this<AbstractBlob> {
 public:
  virtual ~AbstractBlob();
  AbstractBlob(const AbstractBlob&) = delete;
  AbstractBlob& operator=(const AbstractBlob&) = delete;

  const std::string& blob_hash() const noexcept { return blob_hash_; }
  std::optional<std::uint64_t> get_length() const noexcept { return length_; }
  // Sets an unknown length when 0 <= n <= MAX_BLOB_SIZE; a known length never changes.
  void set_length(std::int64_t n);

  bool get_is_verified() const noexcept { return verified_.is_set(); }
  bool is_readable() const noexcept { return verified_.is_set(); }
  virtual bool is_writeable() const { return !writing_; }
  bool is_writing() const noexcept { return writing_; }
  // Waits until the blob's bytes are stored and verified.
  Awaitable<void> wait_verified() { return verified_.wait(); }
  // Waits until the bytes a writer verified are stored; throws the store's error (a full disk,
  // a read-only folder, a delete that called the write off) as soon as it fails.
  Awaitable<void> wait_stored();
  // The verified bytes while they are being stored, null otherwise: a reader who has them need
  // neither wait for the store nor read them back. Not yet servable to peers.
  const SharedBytes& bytes_in_hand() const noexcept { return in_hand_; }
  // Verified, or verified and being stored.
  bool has_verified_bytes() const noexcept { return verified_.is_set() || in_hand_ != nullptr; }

  const std::optional<std::filesystem::path>& blob_directory() const noexcept { return blob_directory_; }
  std::int64_t added_on() const noexcept { return added_on_; }
  bool is_mine() const noexcept { return is_mine_; }
  void set_is_mine(bool is_mine) noexcept { is_mine_ = is_mine; }
  void set_completed_callback(BlobCompletedCallback callback) { completed_callback_ = std::move(callback); }
  const BlobExecutors& executors() const noexcept { return executors_; }

  std::size_t writer_count() const noexcept { return writers_.size(); }
  std::size_t reader_count() const noexcept { return readers_.size(); }

  // A new writer for bytes from that peer. IOError when an open writer for the same peer exists.
  virtual std::shared_ptr<HashBlobWriter> get_blob_writer(std::optional<std::string> peer_address = {},
                                                          std::optional<std::uint16_t> peer_port = {});
  // IOError (naming the kind and the open readers and writers) when not readable.
  std::unique_ptr<BlobReader> reader_context();

  // Stores bytes without verification (an in-memory blob turned into a file); neither marks
  // the blob verified nor calls the completion callback. IOError when not writeable.
  Awaitable<void> write_blob(SharedBytes bytes);
  // Stores bytes known to match the hash, then marks the blob verified (its length is then the
  // bytes') and calls the completion callback. Does nothing when already verified or being
  // stored; a store that cannot start or fails is reported to wait_stored().
  void save_verified_blob(SharedBytes bytes);

  // Cancels pending writers and closes open readers; the verified state stays.
  void close();
  // close(), then forget the bytes: unverified, length unknown. A store still running is called
  // off: its file never appears.
  virtual void delete_blob();

  // All stored bytes, read off the loop (an in-memory blob is consumed by the read).
  Awaitable<Bytes> read_bytes();
  // The plaintext, off the loop: from `bytes` when given (this blob's verified bytes in hand),
  // else from the bytes in hand, else from the stored bytes.
  Awaitable<Bytes> decrypt(Bytes key, Bytes iv, SharedBytes bytes = nullptr);
  // Sends exactly `length` stored bytes; the number sent, or -1 when the transfer failed.
  // IOError "blob files cannot be read" when not readable.
  virtual Awaitable<std::int64_t> sendfile(boost::asio::ip::tcp::socket& socket) = 0;

  virtual std::string_view kind() const noexcept = 0;

 protected:
  AbstractBlob(BlobExecutors executors, std::string blob_hash, std::optional<std::int64_t> length,
               BlobCompletedCallback completed_callback, std::optional<std::filesystem::path> blob_directory,
               std::optional<std::int64_t> added_on, bool is_mine);

  // The kind-specific store of bytes; throws when they could not be stored.
  virtual Awaitable<void> write_bytes(SharedBytes bytes) = 0;
  virtual std::unique_ptr<BlobReader> open_reader() = 0;
  // A reader of this blob went away.
  virtual void reader_done() {}
  // These verified bytes of the blob were read without a reader (see decrypt()).
  virtual void read_in_hand(const SharedBytes&) {}
  // Marks the bytes stored and verified, then runs the completion callback.
  void mark_verified();
  // A store of verified bytes begins or fails: what wait_stored() reports.
  void store_started();
  void store_failed(std::exception_ptr error);

  std::string blob_hash_;
  std::optional<std::uint64_t> length_;
  BlobCompletedCallback completed_callback_;
  std::optional<std::filesystem::path> blob_directory_;
  std::map<WriterKey, std::shared_ptr<HashBlobWriter>> writers_;
  utils::Event verified_;
  utils::Event store_failed_;
  std::exception_ptr store_error_;
  SharedBytes in_hand_;
  bool writing_ = false;
  std::vector<BlobReader*> readers_;
  std::int64_t added_on_;
  bool is_mine_;
  BlobExecutors executors_;

 private:
  friend class BlobReader;
  void on_writer_settled(const WriterKey& key, const std::shared_ptr<HashBlobWriter>& writer,
                         const utils::SharedFuture<SharedBytes>& finished);
  void forget_reader(BlobReader* reader);
};

// What a file already named by a blob's hash says about the blob, given the length the caller
// expects (if any): see BlobFile::create. Blocking (it may hash the file): run it on a worker.
struct ExistingBlobFile {
  bool verified = false;
  std::optional<std::uint64_t> length;  // the file's size when verified
  bool removed = false;                 // its bytes did not hash to its name
};
ExistingBlobFile inspect_existing_blob_file(const std::filesystem::path& path, const std::string& blob_hash,
                                            std::optional<std::int64_t> length);

class BlobFile : public AbstractBlob {
 public:
  // IOError "invalid blob directory '...'" when the directory does not exist. A file already
  // named by the hash makes the blob verified at once, without re-hashing; when its size
  // contradicts a given length the file is re-hashed on the files executor (the blob stays
  // unverified meanwhile) and removed only if it does not match its name (a length from a
  // stranger's descriptor never deletes good data). A file that cannot be re-hashed stays,
  // unverified for now.
  static std::shared_ptr<BlobFile> create(BlobExecutors executors, std::string blob_hash,
                                          std::filesystem::path blob_directory,
                                          std::optional<std::int64_t> length = {},
                                          BlobCompletedCallback completed_callback = {},
                                          std::optional<std::int64_t> added_on = {}, bool is_mine = false);

  // Encrypts plaintext into a new blob file and returns its entry once stored and verified.
  // IOError "cannot create blob in directory: '...'" when the directory does not exist.
  static Awaitable<BlobInfo> create_from_unencrypted(BlobExecutors executors, std::filesystem::path blob_directory,
                                                     Bytes key, Bytes iv, Bytes plaintext, std::int64_t blob_num,
                                                     std::optional<std::int64_t> added_on = {}, bool is_mine = false,
                                                     BlobCompletedCallback completed_callback = {});

  // Stores this node's own encryption output (a synced temporary file, see
  // encrypt_to_temporary_blob_file) as a verified blob and returns its entry.
  static Awaitable<BlobInfo> create_from_encrypted_file(BlobExecutors executors, std::filesystem::path blob_directory,
                                                        EncryptedBlobFile encrypted, std::int64_t blob_num,
                                                        std::string iv_hex, std::optional<std::int64_t> added_on,
                                                        bool is_mine, BlobCompletedCallback completed_callback);

  const std::filesystem::path& file_path() const noexcept { return file_path_; }
  bool is_writeable() const override;
  std::shared_ptr<HashBlobWriter> get_blob_writer(std::optional<std::string> peer_address = {},
                                                  std::optional<std::uint16_t> peer_port = {}) override;
  void delete_blob() override;
  Awaitable<std::int64_t> sendfile(boost::asio::ip::tcp::socket& socket) override;
  std::string_view kind() const noexcept override { return "BlobFile"; }

  // Moves a complete, synced temporary file of this blob's verified bytes into place (this
  // node's own encryption output), then marks the blob verified. The temporary file is removed
  // when the blob is not writeable.
  Awaitable<void> adopt_verified_file(std::filesystem::path temporary_file);

  BlobFile(BlobExecutors executors, std::string blob_hash, std::filesystem::path blob_directory,
           std::optional<std::int64_t> length, BlobCompletedCallback completed_callback,
           std::optional<std::int64_t> added_on, bool is_mine);

 protected:
  Awaitable<void> write_bytes(SharedBytes bytes) override;
  std::unique_ptr<BlobReader> open_reader() override;

 private:
  // Takes a file of the expected size as verified; a contradicting size asks for a re-hash.
  void check_existing_file();
  void start_recheck();
  std::filesystem::path file_path_;
  bool recheck_needed_ = false;
  // The write in progress, which a delete calls off.
  std::shared_ptr<WriteTicket> write_ticket_;
};

class BlobBuffer : public AbstractBlob {
 public:
  static std::shared_ptr<BlobBuffer> create(BlobExecutors executors, std::string blob_hash,
                                            std::optional<std::int64_t> length = {},
                                            BlobCompletedCallback completed_callback = {},
                                            std::optional<std::filesystem::path> blob_directory = {},
                                            std::optional<std::int64_t> added_on = {}, bool is_mine = false);

  static Awaitable<BlobInfo> create_from_unencrypted(BlobExecutors executors, Bytes key, Bytes iv, Bytes plaintext,
                                                     std::int64_t blob_num, std::optional<std::int64_t> added_on = {},
                                                     bool is_mine = false,
                                                     BlobCompletedCallback completed_callback = {});

  ~BlobBuffer() override;
  void delete_blob() override;
  Awaitable<std::int64_t> sendfile(boost::asio::ip::tcp::socket& socket) override;
  std::string_view kind() const noexcept override { return "BlobBuffer"; }

  BlobBuffer(BlobExecutors executors, std::string blob_hash, std::optional<std::int64_t> length,
             BlobCompletedCallback completed_callback, std::optional<std::filesystem::path> blob_directory,
             std::optional<std::int64_t> added_on, bool is_mine);

 protected:
  Awaitable<void> write_bytes(SharedBytes bytes) override;
  std::unique_ptr<BlobReader> open_reader() override;
  // An in-memory blob is read once: the bytes go with the reader, or with a read of the same
  // bytes in hand.
  void reader_done() override;
  void read_in_hand(const SharedBytes& bytes) override;

 private:
  SharedBytes bytes_;
};

}  // namespace vorn::blob
