/*
 * Converts each TxoType to the name used for it and back, with the numeric codes the database
 * stores.
 */
#include "wallet/constants.h"

namespace vorn::wallet {

std::string_view txo_type_name(TxoType type) {
  switch (type) {
    case TxoType::other:
      return "other";
    case TxoType::stream:
      return "stream";
    case TxoType::channel:
      return "channel";
    case TxoType::support:
      return "support";
    case TxoType::purchase:
      return "purchase";
    case TxoType::collection:
      return "collection";
    case TxoType::repost:
      return "repost";
  }
  // Reached only for a value outside the enumerators, such as an int cast to TxoType.
  return "other";
}

// Tries the codes 0 to 6 in turn and compares their names; an unmatched name gives nullopt.
std::optional<TxoType> txo_type_from_name(std::string_view name) {
  for (int code = 0; code <= 6; ++code) {
    const auto type = static_cast<TxoType>(code);
    if (txo_type_name(type) == name) return type;
  }
  return std::nullopt;
}

}  // namespace vorn::wallet
