#pragma once
// The bytes of one reflector server reply as they arrive: a JSON object with no delimiter after
// it, bounded in size. Bytes that can no longer become a JSON object are told apart from an
// unfinished reply as they arrive, so a garbage answer ends an upload at once instead of at
// its time-out; the work stays linear in the bytes received, however they are cut.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorn::stream::reflector {

// Largest reply a reflector server may send.
inline constexpr std::size_t MAX_RESPONSE_SIZE = 2000000;

class ResponseBuffer {
 public:
  enum class State { incomplete, complete, garbage, too_large };

  // Adds received bytes; too_large when the reply would exceed MAX_RESPONSE_SIZE (the buffer
  // is then emptied). complete once a whole object (and at most whitespace after it) is held.
  State append(std::string_view bytes);
  // The complete reply; empties the buffer.
  nlohmann::json take();
  std::size_t size() const noexcept { return buffer_.size(); }
  void clear();

 private:
  State validate();
  std::string buffer_;
  std::size_t scanned_ = 0;        // bytes the structural scan has seen
  std::size_t validated_size_ = 0; // buffer size at the last full check
  std::size_t depth_ = 0;
  bool started_ = false;
  bool in_string_ = false;
  bool escaped_ = false;
  bool closed_ = false;  // the outer object's closing brace was seen
};

}  // namespace vorn::stream::reflector
