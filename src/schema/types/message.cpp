/*
 * Routes protobuf's logging, parses and serialises generated messages with explicit required-field
 * checks, and maps enum names and numbers through the generated descriptors. The SchemaEnum switch
 * in descriptor is the one place that ties each SchemaEnum value to its generated enum.
 */
#include "schema/types/message.h"

#include <limits>
#include <mutex>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "schema/types/v2/claim.pb.h"
#include "schema/types/v2/result.pb.h"
#include "utils/log.h"

namespace vorn::schema {

namespace {

const google::protobuf::EnumDescriptor& descriptor(SchemaEnum type) {
  switch (type) {
    case SchemaEnum::language: return *pb::Language_LanguageCode_descriptor();
    case SchemaEnum::script: return *pb::Language_Script_descriptor();
    case SchemaEnum::country: return *pb::Location_Country_descriptor();
    case SchemaEnum::currency: return *pb::Fee_Currency_descriptor();
    case SchemaEnum::list_type: return *pb::ClaimList_ListType_descriptor();
    case SchemaEnum::error_code: return *pb::Error_Code_descriptor();
    case SchemaEnum::software_os: return *pb::Software_OS_descriptor();
  }
  // This is reached only for a SchemaEnum value outside the named cases, for example one produced
  // by a cast.
  throw error::ValueError("Unknown enum");
}

}  // namespace

void route_protobuf_logs() {
  static std::once_flag once;
  // call_once makes repeat or concurrent calls install the handler only once.
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
          static const auto logger = log::get("vorn.schema");
          // Protobuf's errors and fatals become warnings; everything lower is logged at debug
          // level.
          if (level >= google::protobuf::LOGLEVEL_ERROR) {
            VLOG_WARNING(logger, "protobuf: {}", message);
          } else {
            VLOG_DEBUG(logger, "protobuf: {}", message);
          }
        });
  });
}

void parse_message(google::protobuf::MessageLite& message, std::string_view bytes) {
  // ParsePartialFromArray takes an int length, so longer input would not fit.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw DecodeError("Error parsing message: too long");
  if (!message.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())))
    throw DecodeError("Error parsing message");
  // Checked here rather than by ParseFromArray, which would also log every such message.
  if (!message.IsInitialized())
    throw DecodeError("Message " + message.GetTypeName() + " is missing required fields: " +
                      message.InitializationErrorString());
}

std::string serialize_message(const google::protobuf::MessageLite& message) {
  // Checked here as well, so a message missing a required field fails with EncodeError and its
  // list of missing fields.
  if (!message.IsInitialized())
    throw EncodeError("Message " + message.GetTypeName() + " is missing required fields: " +
                      message.InitializationErrorString());
  std::string out;
  if (!message.SerializeToString(&out)) throw EncodeError("Failed to serialize " + message.GetTypeName());
  return out;
}

int enum_number(SchemaEnum type, std::string_view name) {
  const auto& enum_type = descriptor(type);
  // For example, enum_number(SchemaEnum::currency, "VRC") gives 1, and
  // enum_name(SchemaEnum::currency, 1) gives "VRC"; names must match exactly.
  const auto* value = enum_type.FindValueByName(std::string(name));
  if (!value)
    throw error::ValueError("Enum " + enum_type.full_name() + " has no value defined for name '" +
                            std::string(name) + "'");
  return value->number();
}

std::string enum_name(SchemaEnum type, int number) {
  const auto& enum_type = descriptor(type);
  const auto* value = enum_type.FindValueByNumber(number);
  if (!value)
    throw error::ValueError("Enum " + enum_type.full_name() + " has no name defined for value " +
                            std::to_string(number));
  return value->name();
}

}  // namespace vorn::schema
