#pragma once
// Pay-to-pubkey-hash and script addresses: base58check of a network prefix byte and
// a 20-byte hash.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/network.h"

namespace vorn::crypto {

// pubkey: the 33-byte compressed key (error::ValueError otherwise).
std::string public_key_to_address(const Network& network, std::span<const std::uint8_t> pubkey);
// hash: 20 bytes (error::ValueError otherwise).
std::string hash160_to_address(const Network& network, std::span<const std::uint8_t> hash);
std::string hash160_to_script_address(const Network& network, std::span<const std::uint8_t> hash);

// Bytes 1 to 20 of the decoded address. The checksum is not checked: text from users
// goes through is_pubkey_address or is_script_address first. Throws error::Base58Error
// for bad base58 and error::ValueError when the text is not address-sized.
Hash160 address_to_hash160(std::string_view address);

// Whether the text is a well-formed address (checksum, size, prefix) of this network.
bool is_pubkey_address(const Network& network, std::string_view address);
bool is_script_address(const Network& network, std::string_view address);

}  // namespace vorn::crypto
