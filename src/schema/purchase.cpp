/*
 * Purchase owns a pb::Purchase on the heap; copies duplicate the message, moves hand it over, and
 * the byte form is START_BYTE followed by the serialized message.
 */
#include "schema/purchase.h"

#include "schema/claim_id.h"
#include "schema/types/message.h"
#include "schema/types/v2/purchase.pb.h"

namespace vorn::schema {

Purchase::Purchase() : message_(std::make_unique<pb::Purchase>()) {}
Purchase::Purchase(const Purchase& other) : message_(std::make_unique<pb::Purchase>(*other.message_)) {}
Purchase& Purchase::operator=(const Purchase& other) {
  // Self-assignment would otherwise copy a message over itself for nothing.
  if (this != &other) message_ = std::make_unique<pb::Purchase>(*other.message_);
  return *this;
}
Purchase::Purchase(Purchase&&) noexcept = default;
Purchase& Purchase::operator=(Purchase&&) noexcept = default;
Purchase::~Purchase() = default;

Purchase Purchase::from_bytes(std::string_view bytes) {
  // The empty check comes first so bytes[0] is never read from empty input.
  if (bytes.empty() || static_cast<std::uint8_t>(bytes[0]) != START_BYTE)
    throw DecodeError("Message does not start with correct byte.");
  Purchase purchase;
  // The marker byte is dropped; the rest must parse as a whole Purchase message.
  parse_message(*purchase.message_, bytes.substr(1));
  return purchase;
}

std::string Purchase::to_bytes() const { return static_cast<char>(START_BYTE) + serialize_message(*message_); }

std::vector<std::uint8_t> Purchase::claim_hash() const {
  const std::string& hash = message_->claim_hash();
  return {hash.begin(), hash.end()};
}
void Purchase::set_claim_hash(std::span<const std::uint8_t> claim_hash) {
  message_->set_claim_hash(std::string(claim_hash.begin(), claim_hash.end()));
}
std::string Purchase::claim_id() const {
  const std::string& hash = message_->claim_hash();
  return schema::claim_id(std::span(reinterpret_cast<const std::uint8_t*>(hash.data()), hash.size()));
}
// Only the hash is stored, so the id text is converted first and claim_id() rebuilds it from the
// hash.
void Purchase::set_claim_id(std::string_view claim_id) { set_claim_hash(claim_hash_from_id(claim_id)); }

}  // namespace vorn::schema
