// Claim URLs as API callers and wallet servers send them: parse, print, re-parse, and
// normalise the names.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/errors.h"
#include "schema/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vorn::schema::URL;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = URL::try_parse(text);
  try {
    if (URL::parse(text) != url) throw std::logic_error("parse and try_parse disagree");
  } catch (const vorn::error::ValueError&) {
    if (url) throw std::logic_error("parse failed where try_parse did not");
  }
  if (url) {
    if (!url->has_stream() && !url->has_channel()) throw std::logic_error("empty URL");
    const std::string printed = url->to_string();
    const auto again = URL::try_parse(printed);
    if (!again || *again != *url) throw std::logic_error("printed URL does not parse back");
    if (again->to_string() != printed) throw std::logic_error("printing is not stable");
    for (const auto& part : url->parts()) {
      part.normalized();  // parsed names are UTF-8, so this must not throw
      part.to_dict();
    }
  }
  try {
    vorn::schema::normalize_name(text);
  } catch (const vorn::error::ValueError&) {
  }
  vorn::schema::is_valid_stream_name(text);
  vorn::schema::is_valid_channel_name(text);
  return 0;
}
