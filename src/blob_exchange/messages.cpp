/*
 * Encodes and decodes the blob exchange's JSON messages. BlobRequest::deserialize takes one
 * complete object. Responses arrive as a stream, so BlobResponse::deserialize first asks
 * scan_first_object where the leading object ends, parses only that prefix and keeps the bytes
 * after it as blob data. Decoding rebuilds sub-messages in a fixed key order, not the order the
 * keys arrived in. The get_* accessors return the first sub-message of each kind, or null.
 */
#include "blob_exchange/messages.h"

#include <nlohmann/json.hpp>

#include "utils/compact_json.h"

namespace vorn::blob_exchange {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Returns the first element holding alternative T, or null when none does. Decoded messages hold
// at most one of each kind, since each kind comes from one JSON key.
template <typename T, typename Variant>
const T* first_of(const std::vector<Variant>& items) {
  for (const auto& item : items) {
    if (const auto* found = std::get_if<T>(&item)) return found;
  }
  return nullptr;
}

bool is_string_array(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value)
    if (!item.is_string()) return false;
  return true;
}

// Parse errors and non-object JSON both give nullopt. json::parse refuses trailing content, so the
// bytes must be exactly one object, with whitespace allowed around it.
std::optional<json> parse_object(std::string_view bytes) {
  try {
    auto value = json::parse(bytes);
    if (value.is_object()) return value;
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

}  // namespace

ObjectScan scan_first_object(std::string_view bytes) {
  using State = ObjectScan::State;
  // Leading whitespace is skipped but still counted, because size measures from the start of
  // bytes: "  {}" completes with size 4.
  std::size_t i = 0;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r')) ++i;
  // Empty or all-whitespace input is incomplete, since more bytes may bring the object.
  if (i == bytes.size()) return {};
  if (bytes[i] != '{') return {State::malformed, 0};
  // One counter covers braces and brackets, without matching their kinds.
  std::size_t depth = 0;
  bool in_string = false;
  for (; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (in_string) {
      // A backslash skips the next byte, so an escaped quote does not end the string. A backslash
      // as the last byte ends the loop with an incomplete result.
      if (c == '\\') {
        ++i;  // the escaped character
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // The first return to depth zero ends the object. The scan began at '{', so a ']' closing
        // it is malformed. Example: {"a":[1]} reaches zero at its final }, giving size 9.
        if (--depth == 0) return c == '}' ? ObjectScan{State::complete, i + 1} : ObjectScan{State::malformed, 0};
        break;
      default:
        break;
    }
  }
  // The bytes ran out inside the object or inside a string.
  return {};
}

// -------------------------------------------------------------------------------------------
// Requests

BlobRequest BlobRequest::make_request_for_blob_hash(const std::string& blob_hash) {
  return BlobRequest({BlobAvailabilityRequest{{blob_hash}}, BlobPriceRequest{0.0}, BlobDownloadRequest{blob_hash}});
}

// Keys come out in the order the sub-requests are held, because ordered_json keeps insertion
// order. An availability request also sets vorncrd_address, so the request from
// make_request_for_blob_hash decodes back into four sub-requests, an address request among them.
std::string BlobRequest::serialize() const {
  ordered_json object = ordered_json::object();
  for (const auto& request : requests_) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, BlobAvailabilityRequest>) {
            object["requested_blobs"] = r.requested_blobs;
            object["vorncrd_address"] = true;
          } else if constexpr (std::is_same_v<T, BlobPriceRequest>) {
            object["blob_data_payment_rate"] = r.blob_data_payment_rate;
          } else if constexpr (std::is_same_v<T, BlobDownloadRequest>) {
            object["requested_blob"] = r.requested_blob;
          } else {
            object["vorncrd_address"] = true;
          }
        },
        request);
  }
  return utils::compact_json(object, false);
}

// A known key with the wrong kind of value refuses the whole request. Unknown keys are ignored, so
// an object with none of the known keys gives nullopt with is_json still true.
std::optional<BlobRequest> BlobRequest::deserialize(std::string_view bytes, bool* is_json) {
  const auto object = parse_object(bytes);
  if (is_json) *is_json = object.has_value();
  if (!object) return std::nullopt;
  // Sub-requests are rebuilt in the order price, availability, download, address, whatever the key
  // order on the wire.
  std::vector<SubRequest> requests;
  if (auto found = object->find("blob_data_payment_rate"); found != object->end()) {
    if (!found->is_number()) return std::nullopt;
    requests.emplace_back(BlobPriceRequest{found->get<double>()});
  }
  if (auto found = object->find("requested_blobs"); found != object->end()) {
    if (!is_string_array(*found)) return std::nullopt;
    requests.emplace_back(BlobAvailabilityRequest{found->get<std::vector<std::string>>()});
  }
  if (auto found = object->find("requested_blob"); found != object->end()) {
    if (!found->is_string()) return std::nullopt;
    requests.emplace_back(BlobDownloadRequest{found->get<std::string>()});
  }
  // Any value counts as an address request, even false or null.
  if (object->contains("vorncrd_address")) requests.emplace_back(BlobPaymentAddressRequest{});
  if (requests.empty()) return std::nullopt;
  return BlobRequest(std::move(requests));
}

const BlobAvailabilityRequest* BlobRequest::get_availability_request() const {
  return first_of<BlobAvailabilityRequest>(requests_);
}
const BlobPriceRequest* BlobRequest::get_price_request() const { return first_of<BlobPriceRequest>(requests_); }
const BlobDownloadRequest* BlobRequest::get_blob_request() const { return first_of<BlobDownloadRequest>(requests_); }
const BlobPaymentAddressRequest* BlobRequest::get_address_request() const {
  return first_of<BlobPaymentAddressRequest>(requests_);
}

// -------------------------------------------------------------------------------------------
// Responses

std::string BlobResponse::serialize() const {
  ordered_json object = ordered_json::object();
  // A later sub-response that writes the same key replaces the earlier value, and ordered_json
  // keeps the key at its first position.
  for (const auto& response : responses_) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, BlobAvailabilityResponse>) {
            object["available_blobs"] = r.available_blobs;
            if (r.vorncrd_address) object["vorncrd_address"] = true;
          } else if constexpr (std::is_same_v<T, BlobPriceResponse>) {
            object["blob_data_payment_rate"] = r.blob_data_payment_rate;
          } else if constexpr (std::is_same_v<T, BlobDownloadResponse>) {
            // With an error, only the error is written. Otherwise an absent hash or length is
            // written as "" or 0.
            ordered_json incoming = ordered_json::object();
            if (r.error) {
              incoming["error"] = *r.error;
            } else {
              incoming["blob_hash"] = r.blob_hash.value_or("");
              incoming["length"] = r.length.value_or(0);
            }
            object["incoming_blob"] = std::move(incoming);
          } else if constexpr (std::is_same_v<T, BlobPaymentAddressResponse>) {
            object["vorncrd_address"] = r.vorncrd_address;
          } else {
            object["error"] = r.error;
          }
        },
        response);
  }
  return utils::compact_json(object, false);
}

// Stays incomplete until scan_first_object finds the end of the first object. Everything after
// that object becomes the response's blob_data.
ParsedResponse BlobResponse::deserialize(std::string_view bytes) {
  ParsedResponse result;
  const auto scan = scan_first_object(bytes);
  if (scan.state == ObjectScan::State::incomplete) return result;
  if (scan.state == ObjectScan::State::malformed) {
    result.status = ParseStatus::rejected;
    return result;
  }
  const auto end = &scan.size;
  result.header_size = *end;
  const auto object = parse_object(bytes.substr(0, *end));
  if (!object || object->empty()) {
    result.status = ParseStatus::rejected;
    return result;
  }
  // Any key outside the four a response may carry means the object is no response at all.
  for (const auto& [key, value] : object->items()) {
    if (key != "vorncrd_address" && key != "available_blobs" && key != "blob_data_payment_rate" &&
        key != "incoming_blob") {
      result.status = ParseStatus::rejected;
      return result;
    }
  }
  std::vector<SubResponse> responses;
  // From here a bad value marks the exchange invalid rather than rejected, because the object held
  // only response keys.
  result.status = ParseStatus::invalid;
  if (auto found = object->find("blob_data_payment_rate"); found != object->end()) {
    if (!found->is_string()) return result;
    const auto& rate = found->get_ref<const std::string&>();
    if (rate != RATE_ACCEPTED && rate != RATE_TOO_LOW && rate != RATE_UNSET) return result;
    responses.emplace_back(BlobPriceResponse{rate});
  }
  if (auto found = object->find("available_blobs"); found != object->end()) {
    if (!is_string_array(*found)) return result;
    responses.emplace_back(BlobAvailabilityResponse{found->get<std::vector<std::string>>(), true});
  }
  if (auto found = object->find("incoming_blob"); found != object->end()) {
    if (!found->is_object()) return result;
    BlobDownloadResponse download;
    if (auto error = found->find("error"); error != found->end()) {
      // A non-string error is kept as its JSON text.
      download.error = error->is_string() ? error->get<std::string>() : error->dump();
    } else {
      const auto hash = found->find("blob_hash");
      const auto length = found->find("length");
      // Without an error, both fields are required and the length must be a JSON integer, so 3.0
      // is refused.
      if (hash == found->end() || length == found->end() || !hash->is_string() || !length->is_number_integer())
        return result;
      download.blob_hash = hash->get<std::string>();
      download.length = length->get<std::int64_t>();
    }
    responses.emplace_back(std::move(download));
  }
  if (auto found = object->find("vorncrd_address"); found != object->end()) {
    // Any value is accepted. A non-string is kept as its JSON text, so true becomes "true".
    responses.emplace_back(BlobPaymentAddressResponse{found->is_string() ? found->get<std::string>() : found->dump()});
  }
  result.status = ParseStatus::complete;
  // For {"incoming_blob":{"blob_hash":"ab","length":3}}xyz, header_size covers the object and
  // blob_data is xyz.
  result.response.emplace(std::move(responses), std::string(bytes.substr(*end)));
  return result;
}

const BlobAvailabilityResponse* BlobResponse::get_availability_response() const {
  return first_of<BlobAvailabilityResponse>(responses_);
}
const BlobPriceResponse* BlobResponse::get_price_response() const { return first_of<BlobPriceResponse>(responses_); }
const BlobDownloadResponse* BlobResponse::get_blob_response() const { return first_of<BlobDownloadResponse>(responses_); }
const BlobPaymentAddressResponse* BlobResponse::get_address_response() const {
  return first_of<BlobPaymentAddressResponse>(responses_);
}
const BlobErrorResponse* BlobResponse::get_error_response() const { return first_of<BlobErrorResponse>(responses_); }

}  // namespace vorn::blob_exchange
