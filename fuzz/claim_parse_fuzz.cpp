// Serialised claims, supports and purchases as claim outputs on the chain carry them
// (strangers write those): framing, current and legacy messages, then everything a reader of
// a parsed claim does with it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/claim.h"
#include "schema/purchase.h"
#include "schema/support.h"
#include "schema/types/message.h"
#include "schema/types/v2/claim.pb.h"

namespace {

using namespace vorn::schema;

// Checking a signature from the chain answers true or false; it never throws. The key is a
// channel's stored one when the claim is a channel, else the input's last bytes.
void check_signature(const Signable& signable, std::string_view key) {
  const ClaimHash channel_hash = signable.signing_channel_hash.value_or(ClaimHash{});
  const Outpoint first_input{};
  const std::array<std::uint8_t, 25> address{};
  const std::span key_bytes(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
  signable.is_signed_by(channel_hash, key_bytes, first_input, address);
  if (signable.signing_channel_hash)
    signable.verify_signature(key_bytes, signable.unsigned_payload ? signable.legacy_signature_digest(address)
                                                                 : signable.signature_digest(first_input));
}

void read_claim(Claim& claim, std::string_view bytes) {
  check_signature(claim, claim.is_channel() ? std::string_view(claim.message().channel().public_key())
                                            : bytes.substr(bytes.size() > 33 ? bytes.size() - 33 : 0));
  claim.to_dict().dump();
  claim.signing_channel_id();
  if (claim.is_stream()) {
    auto stream = claim.stream();
    stream.langtags();
    stream.fee().amount();
    stream.fee().address();
    stream.source().sd_hash();
    stream.stream_type();
  } else if (claim.is_channel()) {
    try {
      claim.channel().public_key();
    } catch (const vorn::error::ValueError&) {
      // a stored key that is neither compressed nor DER
    }
    claim.channel().featured().ids();
  } else if (claim.is_collection()) {
    claim.collection().claims().ids();
  } else if (claim.is_repost()) {
    claim.repost().reference().claim_id();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    Claim claim = Claim::from_bytes(bytes);
    if (claim.version < 0 || claim.version > 2) throw std::logic_error("unknown version");
    read_claim(claim, bytes);
    std::string written;
    try {
      written = claim.to_bytes();
    } catch (const vorn::error::ValueError&) {
      // legacy signatures that are not 64 bytes cannot be framed
      if (claim.version == 2) throw std::logic_error("a parsed claim cannot be written back");
    }
    if (!written.empty()) {
      // One pass through our writer is a fixed point.
      const Claim again = Claim::from_bytes(written);
      if (again.to_bytes() != written) throw std::logic_error("claim bytes are not stable");
      if (again.signature != claim.signature || again.signing_channel_hash != claim.signing_channel_hash)
        throw std::logic_error("signature changed");
    }
  } catch (const DecodeError&) {
  }
  try {
    const Support support = Support::from_bytes(bytes);
    check_signature(support, bytes.substr(bytes.size() > 33 ? bytes.size() - 33 : 0));
    if (Support::from_bytes(support.to_bytes()).to_bytes() != support.to_bytes())
      throw std::logic_error("support bytes are not stable");
  } catch (const DecodeError&) {
  }
  try {
    const Purchase purchase = Purchase::from_bytes(bytes);
    purchase.claim_id();
    if (Purchase::from_bytes(purchase.to_bytes()).to_bytes() != purchase.to_bytes())
      throw std::logic_error("purchase bytes are not stable");
  } catch (const DecodeError&) {
  }
  return 0;
}
