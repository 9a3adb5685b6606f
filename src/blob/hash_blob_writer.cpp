#include "blob/hash_blob_writer.h"

#include <exception>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "blob/blob_hash.h"
#include "error/errors.h"
#include "utils/log.h"

namespace vorn::blob {

namespace {
const auto& logger() {
  static const auto instance = log::get("vorn.blob.writer");
  return instance;
}

// Bytes handed to the hashing executor at a time: few enough hops, and the hash keeps pace.
constexpr std::uint64_t HASH_PIECE = 512 * 1024;

// The outcome of the complete bytes, on the loop.
void settle(utils::SharedFuture<SharedBytes>& finished, const std::string& expected_hash, const std::string& actual_hash,
            Bytes bytes) {
  if (finished.done()) return;
  if (actual_hash != expected_hash) {
    finished.set_exception(std::make_exception_ptr(
        error::InvalidBlobHashError("blob hash is " + actual_hash + " vs expected " + expected_hash)));
  } else {
    finished.set_value(std::make_shared<const Bytes>(std::move(bytes)));
  }
}
}  // namespace

struct HashBlobWriter::Received {
  explicit Received(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
  Bytes bytes;
  utils::Sha384Hasher hasher;
  // The hashing steps of one writer run in order, one at a time.
  boost::asio::strand<boost::asio::any_io_executor> strand;
};

HashBlobWriter::HashBlobWriter(std::string expected_blob_hash, LengthGetter get_length,
                               utils::SharedFuture<SharedBytes> finished, Executors executors)
    : expected_blob_hash_(std::move(expected_blob_hash)),
      get_length_(std::move(get_length)),
      received_(std::make_shared<Received>(boost::asio::make_strand(executors.hashing))),
      finished_(std::move(finished)),
      executors_(std::move(executors)) {}

HashBlobWriter::~HashBlobWriter() {
  if (!finished_.done() && received_) {
    VLOG_WARNING(logger(), "Garbage collection was called, but writer was not closed yet");
    close_handle();
  }
}

std::optional<std::uint64_t> HashBlobWriter::expected_length() const {
  if (announced_length_) return announced_length_;
  return get_length_ ? get_length_() : std::nullopt;
}

void HashBlobWriter::write(ByteView data) {
  const auto expected_length = this->expected_length();
  if (!expected_length || *expected_length == 0) throw error::IOError("unknown blob length");
  if (closed()) {
    VLOG_WARNING(logger(), "writer has already been closed");
    if (!finished_.done()) {
      finished_.cancel();
      return;
    }
    throw error::IOError("I/O operation on closed file");
  }
  // Settling runs the blob's callbacks, which may drop the blob's reference to this writer.
  auto self = shared_from_this();
  len_so_far_ += data.size();
  auto& bytes = received_->bytes;
  if (len_so_far_ > *expected_length || (!bytes.empty() && len_so_far_ > bytes.capacity())) {
    // The surplus is never buffered: a peer cannot grow our memory past the blob's length.
    finished_.set_exception(std::make_exception_ptr(error::InvalidDataError(
        "Length so far is greater than the expected length. " + std::to_string(len_so_far_) + " to " +
        std::to_string(*expected_length))));
    close_handle();
    return;
  }
  // Reserved once: the hashing steps read the bytes in place while more are appended.
  if (bytes.empty()) bytes.reserve(std::min<std::uint64_t>(*expected_length, MAX_BLOB_SIZE));
  bytes.insert(bytes.end(), data.begin(), data.end());
  const bool complete = len_so_far_ == *expected_length;
  if (complete || len_so_far_ - hashed_to_ >= HASH_PIECE) hash_piece(complete);
}

void HashBlobWriter::hash_piece(bool last) {
  auto received = received_;
  const std::uint8_t* piece = received->bytes.data() + hashed_to_;
  const std::size_t size = static_cast<std::size_t>(len_so_far_ - hashed_to_);
  hashed_to_ = len_so_far_;
  if (last) received_.reset();  // nothing more is taken while the hash is checked
  auto step = [received, piece, size, last, finished = finished_, expected = expected_blob_hash_,
               loop = executors_.loop]() mutable {
    received->hasher.update(ByteView(piece, size));
    if (!last) return;
    auto actual = received->hasher.hexdigest();
    boost::asio::dispatch(loop, [received, finished, expected, actual = std::move(actual)]() mutable {
      settle(finished, expected, actual, std::move(received->bytes));
    });
  };
  boost::asio::post(received->strand, std::move(step));
}

void HashBlobWriter::close_handle() {
  if (!finished_.done()) finished_.cancel();
  received_.reset();
}

}  // namespace vorn::blob
