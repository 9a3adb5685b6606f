#include "blob/hash_blob_writer.h"

#include <exception>

#include "blob/blob_hash.h"
#include "error/errors.h"
#include "utils/log.h"

namespace vorn::blob {

namespace {
const auto& logger() {
  static const auto instance = log::get("vorn.blob.writer");
  return instance;
}
}  // namespace

HashBlobWriter::HashBlobWriter(std::string expected_blob_hash, LengthGetter get_length,
                               utils::SharedFuture<SharedBytes> finished)
    : expected_blob_hash_(std::move(expected_blob_hash)),
      get_length_(std::move(get_length)),
      buffer_(std::in_place),
      finished_(std::move(finished)) {}

HashBlobWriter::~HashBlobWriter() {
  if (!closed()) {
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
  hasher_.update(data);
  len_so_far_ += data.size();
  if (len_so_far_ > *expected_length) {
    // The surplus is never buffered: a peer cannot grow our memory past the blob's length.
    finished_.set_exception(std::make_exception_ptr(error::InvalidDataError(
        "Length so far is greater than the expected length. " + std::to_string(len_so_far_) + " to " +
        std::to_string(*expected_length))));
    close_handle();
    return;
  }
  if (buffer_->empty()) buffer_->reserve(std::min<std::uint64_t>(*expected_length, MAX_BLOB_SIZE));
  buffer_->insert(buffer_->end(), data.begin(), data.end());
  if (len_so_far_ == *expected_length) {
    const auto blob_hash = calculate_blob_hash();
    if (blob_hash != expected_blob_hash_) {
      finished_.set_exception(std::make_exception_ptr(
          error::InvalidBlobHashError("blob hash is " + blob_hash + " vs expected " + expected_blob_hash_)));
    } else if (!finished_.done()) {
      auto bytes = std::make_shared<const Bytes>(std::move(*buffer_));
      buffer_.reset();
      finished_.set_value(std::move(bytes));
    }
    close_handle();
  }
}

void HashBlobWriter::close_handle() {
  if (!finished_.done()) finished_.cancel();
  buffer_.reset();
}

}  // namespace vorn::blob
