#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::utils {

// n bytes from OpenSSL's CSPRNG; throws error::RuntimeError when it fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);

}  // namespace vorn::utils
