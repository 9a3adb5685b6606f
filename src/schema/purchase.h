#pragma once
// Purchases: the data output of a purchase transaction names the purchased claim as "P"
// followed by a Purchase message.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pb {
class Purchase;
}

namespace vorn::schema {

class Purchase {
 public:
  static constexpr std::uint8_t START_BYTE = 0x50;  // "P"

  Purchase();
  Purchase(const Purchase& other);
  Purchase& operator=(const Purchase& other);
  // A moved-from purchase may only be assigned to or destroyed.
  Purchase(Purchase&&) noexcept;
  Purchase& operator=(Purchase&&) noexcept;
  ~Purchase();

  // Throws DecodeError("Message does not start with correct byte.") without the start byte.
  static Purchase from_bytes(std::string_view bytes);
  std::string to_bytes() const;

  std::vector<std::uint8_t> claim_hash() const;
  void set_claim_hash(std::span<const std::uint8_t> claim_hash);
  std::string claim_id() const;
  // Throws error::ValueError unless the text is a 40-digit claim id.
  void set_claim_id(std::string_view claim_id);

  pb::Purchase& message() { return *message_; }
  const pb::Purchase& message() const { return *message_; }

 private:
  std::unique_ptr<pb::Purchase> message_;
};

}  // namespace vorn::schema
