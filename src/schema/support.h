#pragma once
// Supports: a signable message with an emoji and a comment, framed like a claim.

#include <memory>
#include <string>
#include <string_view>

#include "schema/signable.h"

namespace pb {
class Support;
}

namespace vorn::schema {

class Support : public Signable {
 public:
  Support();
  Support(const Support& other);
  Support& operator=(const Support& other);
  // A moved-from support may only be assigned to or destroyed.
  Support(Support&&) noexcept;
  Support& operator=(Support&&) noexcept;
  ~Support() override;

  // Throws DecodeError.
  static Support from_bytes(std::string_view bytes);

  std::string emoji() const;
  void set_emoji(std::string_view emoji);
  std::string comment() const;
  void set_comment(std::string_view comment);

  pb::Support& message() { return *message_; }
  const pb::Support& message() const { return *message_; }
  std::string to_message_bytes() const override;

 private:
  std::unique_ptr<pb::Support> message_;
};

}  // namespace vorn::schema
