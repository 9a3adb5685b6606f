/*
 * Tests the blob exchange's JSON messages. The request and response wire forms must match, byte
 * for byte, what Python's json.dumps prints for the same dicts, including key order and
 * separators. A parsed standard request must expose its four sub-requests. The response parser
 * must find where the JSON header ends in a byte stream, so that whatever follows is blob data.
 */
#include "blob_exchange/messages.h"

#include <gtest/gtest.h>

#include "support/process.h"

namespace vorn::blob_exchange {
namespace {

// A 96-character hex string used as the blob hash in every request and response below.
const std::string HASH = std::string(48, 'a') + std::string(48, '0');

TEST(BlobMessages, WireFormsEqualPythonJsonDumps) {
  // The expected strings come from python3 itself, so without it there is nothing to compare
  // against.
  if (!test::program_exists("/usr/bin/python3")) GTEST_SKIP() << "python3 missing";
  const std::string request = BlobRequest::make_request_for_blob_hash(HASH).serialize();
  const std::string held = BlobResponse({BlobDownloadResponse{HASH, 2097152, std::nullopt},
                                         BlobPriceResponse{std::string(RATE_ACCEPTED)},
                                         BlobAvailabilityResponse{{HASH}, true}, BlobPaymentAddressResponse{"bAddr\u00e9"}})
                               .serialize();
  const std::string missing = BlobResponse({BlobPriceResponse{std::string(RATE_ACCEPTED)},
                                            BlobAvailabilityResponse{{}, true}, BlobPaymentAddressResponse{"bAddr"}})
                                  .serialize();
  // The hash goes in as argv[1]. Each print ends in a newline, so the output is the three forms
  // joined and ended by "\n".
  const auto result = test::run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\n"
       "h = sys.argv[1]\n"
       "print(json.dumps({'requested_blobs': [h], 'vorncrd_address': True, 'blob_data_payment_rate': 0.0, 'requested_blob': h}))\n"
       "print(json.dumps({'incoming_blob': {'blob_hash': h, 'length': 2097152}, 'blob_data_payment_rate': 'RATE_ACCEPTED', "
       "'available_blobs': [h], 'vorncrd_address': 'bAddr\\u00e9'}))\n"
       "print(json.dumps({'blob_data_payment_rate': 'RATE_ACCEPTED', 'available_blobs': [], 'vorncrd_address': 'bAddr'}))\n",
       HASH});
  EXPECT_EQ(result.output, request + "\n" + held + "\n" + missing + "\n");
  // The literal pins the request's key order and spacing even where Python is absent.
  EXPECT_EQ(request, "{\"requested_blobs\": [\"" + HASH + "\"], \"vorncrd_address\": true, \"blob_data_payment_rate\": 0.0, "
                     "\"requested_blob\": \"" + HASH + "\"}");
}

TEST(BlobMessages, StandardRequestHasFourSubRequests) {
  const auto request = BlobRequest::deserialize(BlobRequest::make_request_for_blob_hash(HASH).serialize());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->requests().size(), 4u);
  ASSERT_TRUE(request->get_availability_request());
  EXPECT_EQ(request->get_availability_request()->requested_blobs, std::vector<std::string>{HASH});
  ASSERT_TRUE(request->get_price_request());
  EXPECT_EQ(request->get_price_request()->blob_data_payment_rate, 0.0);
  ASSERT_TRUE(request->get_blob_request());
  EXPECT_EQ(request->get_blob_request()->requested_blob, HASH);
  EXPECT_TRUE(request->get_address_request());
  bool is_json = true;
  // is_json reports whether the text was JSON at all. JSON with no known key yields no request but
  // leaves it true; unparsable text clears it.
  EXPECT_FALSE(BlobRequest::deserialize("{\"other\": 1}", &is_json));
  EXPECT_TRUE(is_json);
  // A known key holding a wrongly typed value also yields no request.
  EXPECT_FALSE(BlobRequest::deserialize("{\"requested_blob\": 5}"));
  EXPECT_FALSE(BlobRequest::deserialize("{nope}", &is_json));
  EXPECT_FALSE(is_json);
}

TEST(BlobMessages, ResponseParserFindsTheBoundary) {
  const std::string header = "{\"incoming_blob\": {\"blob_hash\": \"" + HASH +
                             "\", \"length\": 6}, \"blob_data_payment_rate\": \"RATE_ACCEPTED\", \"available_blobs\": [\"" +
                             HASH + "\"], \"vorncrd_address\": \"bAddr\"}";
  // The header announces length 6. Complete does not wait for that many bytes: "ab" and "x" come
  // back as they are, and leading whitespace is skipped. Braces inside strings or after the header
  // never end it early. Rejected covers unknown keys, an empty object and non-JSON; invalid covers
  // known keys with bad values, such as an unknown rate or an incoming_blob without a length.
  const struct {
    std::string bytes;
    ParseStatus status;
    std::string blob_data;
  } cases[] = {
      {header, ParseStatus::complete, ""},
      {header + "ab", ParseStatus::complete, "ab"},
      {header + "a}b}\"{", ParseStatus::complete, "a}b}\"{"},  // braces in blob data are data
      {"  " + header + "x", ParseStatus::complete, "x"},
      {header.substr(0, header.size() - 1), ParseStatus::incomplete, ""},
      {"", ParseStatus::incomplete, ""},
      {"{\"available_blobs\": [], \"error\": \"no\"}", ParseStatus::rejected, ""},  // an unknown key
      {"{\"error\": \"no\"}tail", ParseStatus::rejected, ""},
      {"{}", ParseStatus::rejected, ""},
      {"not json}", ParseStatus::rejected, ""},
      {"{\"blob_data_payment_rate\": \"RATE_MAYBE\"}", ParseStatus::invalid, ""},
      {"{\"incoming_blob\": {\"blob_hash\": \"x\"}}", ParseStatus::invalid, ""},
      {"{\"incoming_blob\": {\"error\": \"busy\"}}", ParseStatus::complete, ""},
      {"{\"available_blobs\": [\"}\"], \"vorncrd_address\": true}", ParseStatus::complete, ""},
  };
  for (const auto& c : cases) {
    const auto parsed = BlobResponse::deserialize(c.bytes);
    EXPECT_EQ(parsed.status, c.status) << c.bytes;
    if (c.status == ParseStatus::complete) {
      ASSERT_TRUE(parsed.response) << c.bytes;
      EXPECT_EQ(parsed.response->blob_data(), c.blob_data) << c.bytes;
    }
  }
  const auto full = BlobResponse::deserialize(header + "abcdef");
  const auto* download = full.response->get_blob_response();
  ASSERT_TRUE(download);
  EXPECT_EQ(download->blob_hash, HASH);
  EXPECT_EQ(download->length, 6);
  EXPECT_EQ(full.response->get_price_response()->blob_data_payment_rate, RATE_ACCEPTED);
  EXPECT_EQ(full.response->get_availability_response()->available_blobs, std::vector<std::string>{HASH});
  EXPECT_EQ(full.response->get_address_response()->vorncrd_address, "bAddr");
  // header_size counts only the header's bytes, so blob data starts at that offset.
  EXPECT_EQ(full.header_size, header.size());
  // An incoming_blob holding only an error still parses as complete, with the error text kept.
  EXPECT_EQ(BlobResponse::deserialize("{\"incoming_blob\": {\"error\": \"busy\"}}").response->get_blob_response()->error,
            "busy");

  // Split anywhere, including inside the nested object: only the outer brace completes it.
  for (std::size_t cut = 0; cut < header.size(); ++cut)
    EXPECT_EQ(BlobResponse::deserialize(header.substr(0, cut)).status, ParseStatus::incomplete) << cut;
}

}  // namespace
}  // namespace vorn::blob_exchange
