#pragma once
// The blob exchange wire format: a request is one JSON object merging up to four
// sub-requests; a response is one JSON object merging sub-responses, followed, when a
// download was granted, by exactly the blob's bytes. No length prefix, no delimiter: a
// message ends with the closing brace of its object.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorn::blob_exchange {

// Sub-requests.
struct BlobAvailabilityRequest {
  std::vector<std::string> requested_blobs;
};
struct BlobPriceRequest {
  double blob_data_payment_rate = 0.0;
};
struct BlobDownloadRequest {
  std::string requested_blob;
};
struct BlobPaymentAddressRequest {};

using SubRequest = std::variant<BlobAvailabilityRequest, BlobPriceRequest, BlobDownloadRequest, BlobPaymentAddressRequest>;

class BlobRequest {
 public:
  BlobRequest() = default;
  explicit BlobRequest(std::vector<SubRequest> requests) : requests_(std::move(requests)) {}

  // Availability of [hash], rate 0.0, download of hash: the one request this client sends.
  static BlobRequest make_request_for_blob_hash(const std::string& blob_hash);
  std::string serialize() const;
  // One complete JSON object; nullopt when it is not an object or holds no known key (or
  // the known keys carry values of the wrong kind). `is_json` tells the two apart.
  static std::optional<BlobRequest> deserialize(std::string_view bytes, bool* is_json = nullptr);

  const std::vector<SubRequest>& requests() const noexcept { return requests_; }
  const BlobAvailabilityRequest* get_availability_request() const;
  const BlobPriceRequest* get_price_request() const;
  const BlobDownloadRequest* get_blob_request() const;
  const BlobPaymentAddressRequest* get_address_request() const;

 private:
  std::vector<SubRequest> requests_;
};

// Sub-responses.
struct BlobAvailabilityResponse {
  std::vector<std::string> available_blobs;
  bool vorncrd_address = true;
};
struct BlobPriceResponse {
  std::string blob_data_payment_rate;  // RATE_ACCEPTED, RATE_TOO_LOW or RATE_UNSET
};
struct BlobDownloadResponse {
  std::optional<std::string> blob_hash;
  std::optional<std::int64_t> length;
  std::optional<std::string> error;  // a peer's error download response
};
struct BlobPaymentAddressResponse {
  std::string vorncrd_address;
};
struct BlobErrorResponse {
  std::string error;
};

using SubResponse = std::variant<BlobAvailabilityResponse, BlobPriceResponse, BlobDownloadResponse,
                                 BlobPaymentAddressResponse, BlobErrorResponse>;

inline constexpr std::string_view RATE_ACCEPTED = "RATE_ACCEPTED";
inline constexpr std::string_view RATE_TOO_LOW = "RATE_TOO_LOW";
inline constexpr std::string_view RATE_UNSET = "RATE_UNSET";

class BlobResponse {
 public:
  BlobResponse() = default;
  BlobResponse(std::vector<SubResponse> responses, std::string blob_data = {})
      : responses_(std::move(responses)), blob_data_(std::move(blob_data)) {}

  // The JSON object only; blob bytes are sent after it.
  std::string serialize() const;

  static struct ParsedResponse deserialize(std::string_view bytes);

  const std::vector<SubResponse>& responses() const noexcept { return responses_; }
  const std::string& blob_data() const noexcept { return blob_data_; }
  const BlobAvailabilityResponse* get_availability_response() const;
  const BlobPriceResponse* get_price_response() const;
  const BlobDownloadResponse* get_blob_response() const;
  const BlobPaymentAddressResponse* get_address_response() const;
  const BlobErrorResponse* get_error_response() const;

 private:
  std::vector<SubResponse> responses_;
  std::string blob_data_;
};

// What a client does with the bytes received so far.
enum class ParseStatus {
  incomplete,  // no complete object yet: wait for more bytes
  rejected,    // a complete object that is not a response (unknown keys, not an object)
  invalid,     // a response with a bad price or download object: the exchange failed
  complete,
};

struct ParsedResponse {
  ParseStatus status = ParseStatus::incomplete;
  std::optional<BlobResponse> response;  // complete: the response and the bytes after it
  std::size_t header_size = 0;           // bytes of the JSON object
};

// Where the first JSON object at the start of `bytes` ends. A scan of strings and nesting,
// linear in the bytes; whether the object is valid JSON is for the parser to say.
struct ObjectScan {
  enum class State {
    incomplete,  // the bytes end inside the object: wait for more
    complete,    // `size` bytes, its closing brace included
    malformed,   // not an object, or a closing bracket with nothing open: never one
  };
  State state = State::incomplete;
  std::size_t size = 0;
};
ObjectScan scan_first_object(std::string_view bytes);

}  // namespace vorn::blob_exchange
