#pragma once
// Reading and writing claim messages without the generated headers: parse and serialise
// any generated message, and look enum values up by name or number. The message classes
// themselves are in "schema/types/v2/*.pb.h" (package pb) and
// "schema/types/legacy/*.pb.h" (package legacy_pb).

#include <string>
#include <string_view>

#include "error/errors.h"

namespace google::protobuf {
class MessageLite;
}

namespace vorn::schema {

// Bytes that are not a well-formed message of the expected type, or a legacy message
// without one of its required fields.
class DecodeError : public virtual error::Error {
 public:
  explicit DecodeError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "DecodeError"; }
};

// A legacy message missing a required field cannot be written.
class EncodeError : public virtual error::Error {
 public:
  explicit EncodeError(std::string message) : Error(std::move(message)) {}
  std::string_view name() const noexcept override { return "EncodeError"; }
};

// Sends the protobuf library's own messages (a stranger's claim with bad text, say) to the
// "vorn.schema" logger instead of standard error. Once per process; safe to call again.
void route_protobuf_logs();

// Replaces the message's contents with the parsed bytes; throws DecodeError.
void parse_message(google::protobuf::MessageLite& message, std::string_view bytes);
// Standard binary encoding; throws EncodeError when a required field is missing.
std::string serialize_message(const google::protobuf::MessageLite& message);

// The enums callers convert from and to text.
enum class SchemaEnum {
  language,      // pb.Language.LanguageCode: "en" = 1
  script,        // pb.Language.Script: "Latn" = 88
  country,       // pb.Location.Country: "US", "R001"
  currency,      // pb.Fee.Currency: "VRC" = 1
  list_type,     // pb.ClaimList.ListType
  error_code,    // pb.Error.Code
  software_os,   // pb.Software.OS
};

// Throws error::ValueError on a name the enum does not define.
int enum_number(SchemaEnum type, std::string_view name);
// Throws error::ValueError on a number the enum does not define.
std::string enum_name(SchemaEnum type, int number);

}  // namespace vorn::schema
