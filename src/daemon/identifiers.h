#pragma once
// Fresh identifiers (installation, session, DHT node) and the persistent installation id.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn::daemon {

using Identifier = std::array<std::uint8_t, 48>;

// SHA-384 of the decimal text of a random 512-bit integer, or of `number` when given.
Identifier generate_id(std::optional<std::uint64_t> number = std::nullopt);

// The trimmed text of <data_dir>/install_id when present and not empty; otherwise a new
// base58 identifier, written to that file (atomically) before it is returned.
std::string load_or_create_installation_id(const std::string& data_dir);

// The DHT node identifier kept as base58 text in <data_dir>/node_id. A missing file, or text
// that does not decode to 48 bytes (logged), gets a fresh identifier written in its place.
Identifier load_or_create_node_id(const std::string& data_dir);

}  // namespace vorn::daemon
