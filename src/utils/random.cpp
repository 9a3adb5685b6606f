/*
 * Fills a vector with n bytes from RAND_bytes, in chunks of at most INT_MAX because its length
 * parameter is an int. An n of 0 makes no call.
 */
#include "utils/random.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "error/errors.h"

namespace vorn::utils {

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::size_t done = 0;
  while (done < n) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(bytes.data() + done, chunk) != 1) throw error::RuntimeError("random number generator failed");
    done += static_cast<std::size_t>(chunk);
  }
  return bytes;
}

}  // namespace vorn::utils
