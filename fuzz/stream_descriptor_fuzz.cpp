// sd blobs as any peer may serve them: parse and validate; whatever parses must write back
// to bytes that parse to the same stream.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "error/errors.h"
#include "stream/descriptor/stream_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn::stream::StreamDescriptor;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto descriptor = StreamDescriptor::parse({}, bytes, "");
    const auto again = StreamDescriptor::parse({}, descriptor.as_json(), "");
    if (again.stream_hash() != descriptor.stream_hash() || again.as_json() != descriptor.as_json() ||
        again.old_sort_json().size() != descriptor.as_json().size())
      throw std::logic_error("a parsed descriptor does not write back to itself");
    (void)descriptor.lower_bound_decrypted_length();
  } catch (const vorn::error::InvalidStreamDescriptorError&) {
  }
  return 0;
}
