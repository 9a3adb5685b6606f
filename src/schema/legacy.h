#pragma once
// Readers of claims written by older software. Internal to schema: callers use
// Claim::from_bytes, which falls back on these.

#include <string_view>

#include "schema/claim.h"

namespace vorn::schema::detail {

// Version 0: a JSON object describing a stream. Throws DecodeError.
Claim read_legacy_json_claim(std::string_view bytes);
// Version 1: a legacy_pb.Claim, a stream or a certificate (channel), possibly signed.
// Throws DecodeError.
Claim read_legacy_protobuf_claim(std::string_view bytes);

}  // namespace vorn::schema::detail
