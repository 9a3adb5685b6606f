/*
 * Wraps a generated pb::Support message behind Signable's framing. The message is owned through a
 * pointer, so copies deep-copy it, and a moved-from support holds none.
 */
#include "schema/support.h"

#include "schema/types/message.h"
#include "schema/types/v2/support.pb.h"

namespace vorn::schema {

Support::Support() : message_(std::make_unique<pb::Support>()) {}
Support::Support(const Support& other) : Signable(other), message_(std::make_unique<pb::Support>(*other.message_)) {}
Support& Support::operator=(const Support& other) {
  if (this != &other) {
    // The self-check keeps a self-copy from replacing the message with a copy of itself.
    Signable::operator=(other);
    message_ = std::make_unique<pb::Support>(*other.message_);
  }
  return *this;
}
Support::Support(Support&&) noexcept = default;
Support& Support::operator=(Support&&) noexcept = default;
Support::~Support() = default;

Support Support::from_bytes(std::string_view bytes) {
  Support support;
  // read_framing consumes the header and fills the signature fields; only the remaining bytes are
  // parsed as the message.
  parse_message(*support.message_, support.read_framing(bytes));
  return support;
}

std::string Support::emoji() const { return message_->emoji(); }
void Support::set_emoji(std::string_view emoji) { message_->set_emoji(std::string(emoji)); }
std::string Support::comment() const { return message_->comment(); }
void Support::set_comment(std::string_view comment) { message_->set_comment(std::string(comment)); }
std::string Support::to_message_bytes() const { return serialize_message(*message_); }

}  // namespace vorn::schema
