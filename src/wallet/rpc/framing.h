#pragma once
// Newline framing of the wallet-server connection: a message is its bytes and one '\n'.
// Incoming bytes are handed in as they arrive; complete messages come out in order. A
// message longer than max_size is refused as soon as that is known, and the bytes up to
// its newline are skipped, so one bad line does not cost more than max_size of memory.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::wallet::rpc {

class NewlineFramer {
 public:
  static constexpr std::size_t kDefaultMaxSize = 1'000'000;

  explicit NewlineFramer(std::size_t max_size = kDefaultMaxSize) : max_size_(max_size) {}

  // The message with its newline.
  static std::string frame(std::string_view message);

  // Adds received bytes. Take every message out with next_message() before adding more:
  // what next_message() has not looked at yet is not bounded.
  void received(std::string_view chunk);
  // The next complete message, or nothing until more bytes come. Throws
  // OversizedMessageError ("dropping message over 1,000,000 bytes and re-synchronizing")
  // once a message is known to exceed max_size; the next call goes on after its newline.
  std::optional<std::string> next_message();

  std::size_t max_size() const noexcept { return max_size_; }
  void set_max_size(std::size_t max_size) noexcept { max_size_ = max_size; }
  // Skipping the rest of a refused message.
  bool synchronizing() const noexcept { return synchronizing_; }
  // Bytes held: the unfinished message and what has not been looked at yet.
  std::size_t buffered() const noexcept { return parts_.size() + residue_.size() - scan_; }

 private:
  [[noreturn]] void refuse();

  std::size_t max_size_;
  std::string parts_;    // the unfinished message so far
  std::string residue_;  // received bytes; those before scan_ are consumed
  std::size_t scan_ = 0;
  bool synchronizing_ = false;
};

// 1234567 as "1,234,567".
std::string with_thousands_separators(std::size_t value);

}  // namespace vorn::wallet::rpc
