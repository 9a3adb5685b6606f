#pragma once
// Public keys in DER SubjectPublicKeyInfo form, as older channels stored them.

#include <cstdint>
#include <span>
#include <vector>

namespace vorn::crypto {

// The EC point of a DER SubjectPublicKeyInfo on a named curve, in SEC 1 compressed form
// (33 bytes for 256-bit curves such as secp256k1). Throws error::ValueError for anything
// that is not exactly one such structure.
std::vector<std::uint8_t> compressed_point_from_spki(std::span<const std::uint8_t> der);
// The same, for secp256k1 keys only (named, or given by parameters equal to it): the one curve
// whose keys sign claims. A key on another curve throws error::ValueError.
std::vector<std::uint8_t> secp256k1_point_from_spki(std::span<const std::uint8_t> der);

}  // namespace vorn::crypto
