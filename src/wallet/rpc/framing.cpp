/*
 * Splits the incoming byte stream into newline-terminated messages. received() appends to
 * residue_, and next_message() scans it from scan_, joining any carried-over parts_ with the slice
 * before the newline, or moving an unfinished tail into parts_. Once a message is known to pass
 * max_size it throws, and while synchronizing_ is set the bytes up to the next newline are
 * dropped.
 */
#include "wallet/rpc/framing.h"

#include "wallet/rpc/errors.h"

namespace vorn::wallet::rpc {

std::string with_thousands_separators(std::size_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits after it: for "1234567"
    // that is before index 1 and index 4.
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string NewlineFramer::frame(std::string_view message) {
  std::string framed;
  framed.reserve(message.size() + 1);
  framed.append(message);
  framed += '\n';
  return framed;
}

void NewlineFramer::received(std::string_view chunk) {
  if (scan_ != 0) {
    residue_.erase(0, scan_);
    scan_ = 0;
  }
  residue_.append(chunk);
}

void NewlineFramer::refuse() {
  parts_.clear();
  throw OversizedMessageError("dropping message over " + with_thousands_separators(max_size_) +
                              " bytes and re-synchronizing");
}

std::optional<std::string> NewlineFramer::next_message() {
  for (;;) {
    const std::size_t newline = residue_.find('\n', scan_);
    if (newline == std::string::npos) {
      const std::size_t tail = residue_.size() - scan_;
      if (!synchronizing_) {
        if (parts_.size() + tail > max_size_) {
          // The tail is dropped rather than kept, so memory stays bounded while the rest of the
          // line is skipped.
          residue_.clear();
          scan_ = 0;
          synchronizing_ = true;
          refuse();
        }
        parts_.append(residue_, scan_, tail);
      }
      residue_.clear();
      scan_ = 0;
      return std::nullopt;
    }
    const std::size_t length = newline - scan_;
    const std::size_t start = scan_;
    // Advanced before the size check, so after a refusal the next call starts past this newline.
    scan_ = newline + 1;
    if (synchronizing_) {  // the end of a refused message
      synchronizing_ = false;
      continue;
    }
    // Complete but too long (it came in one piece): refused alone, nothing to skip.
    if (parts_.size() + length > max_size_) refuse();
    std::string message = std::move(parts_);
    parts_.clear();
    message.append(residue_, start, length);
    if (scan_ == residue_.size()) {
      residue_.clear();
      scan_ = 0;
    }
    return message;
  }
}

}  // namespace vorn::wallet::rpc
