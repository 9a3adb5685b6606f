#pragma once
// The three kinds of DHT datagram (request, response, error), the four requests, and the compact
// encodings of addresses. A datagram is a bencoded map whose integer keys are the positions of
// its fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dht/serialization/bencoding.h"

namespace vorn::dht::serialization {

inline constexpr std::int64_t REQUEST_TYPE = 0;
inline constexpr std::int64_t RESPONSE_TYPE = 1;
inline constexpr std::int64_t ERROR_TYPE = 2;
inline constexpr std::string_view PAGE_KEY = "p";
inline constexpr std::string_view PROTOCOL_VERSION_KEY = "protocolVersion";
// Top-level keys from here up are reserved for optional fields; none is defined yet.
inline constexpr std::int64_t OPTIONAL_ARG_OFFSET = 100;

class KademliaDatagramBase {
 public:
  virtual ~KademliaDatagramBase() = default;

  std::int64_t packet_type;
  std::string rpc_id;   // RPC_ID_LENGTH bytes
  std::string node_id;  // the sender's, HASH_LENGTH bytes

  // The top-level map of the datagram and its wire bytes.
  virtual BDict to_dict() const = 0;
  std::string bencode() const;

 protected:
  // Checks the three common fields against the class's packet type (error::ValueError).
  KademliaDatagramBase(std::int64_t packet_type, std::string rpc_id, std::string node_id, std::int64_t expected_type);
};

class RequestDatagram final : public KademliaDatagramBase {
 public:
  std::string method;
  // Positional arguments, always followed by the options map (which carries "protocolVersion").
  BList args;

  // Appends an options map when args do not end with one, and sets its protocol version.
  RequestDatagram(std::int64_t packet_type, std::string rpc_id, std::string node_id, std::string method, BList args);

  // A fresh random rpc id unless one is given.
  static RequestDatagram make_ping(std::string from_node_id, std::optional<std::string> rpc_id = std::nullopt);
  static RequestDatagram make_store(std::string from_node_id, std::string blob_hash, std::string token, std::int64_t port,
                                    std::optional<std::string> rpc_id = std::nullopt);
  static RequestDatagram make_find_node(std::string from_node_id, std::string key,
                                        std::optional<std::string> rpc_id = std::nullopt);
  static RequestDatagram make_find_value(std::string from_node_id, std::string key,
                                         std::optional<std::string> rpc_id = std::nullopt, std::int64_t page = 0);

  // The arguments before the options map, and the options map.
  std::vector<BValue> positional_args() const;
  const BDict& options() const;

  BDict to_dict() const override;
};

class ResponseDatagram final : public KademliaDatagramBase {
 public:
  BValue response;

  ResponseDatagram(std::int64_t packet_type, std::string rpc_id, std::string node_id, BValue response);
  BDict to_dict() const override;
};

class ErrorDatagram final : public KademliaDatagramBase {
 public:
  std::string exception_type;  // UTF-8 text naming the kind of failure
  std::string response;        // UTF-8 text, the failure's message

  ErrorDatagram(std::int64_t packet_type, std::string rpc_id, std::string node_id, std::string exception_type,
                std::string response);
  BDict to_dict() const override;
};

using Datagram = std::variant<RequestDatagram, ResponseDatagram, ErrorDatagram>;

// Decodes one received datagram. Fails with DecodeError (not bencoding, or not a map) or
// error::ValueError (bad type, missing field, field failing its check); callers drop it either way.
// Top-level keys may arrive as integers or as their decimal text; when both forms of one key are
// present, the integer one is used. Keys a kind does not list are ignored.
Datagram decode_datagram(std::string_view data);

// Compact forms: 4-byte IPv4, and 54-byte address (IPv4, big-endian port, node id).
std::string make_compact_ip(std::string_view address);
std::string make_compact_address(std::string_view node_id, std::string_view address, std::int64_t port);
struct CompactAddress {
  std::string node_id;
  std::string address;  // dotted text
  std::uint16_t port;
};
CompactAddress decode_compact_address(std::string_view compact_address);

// The [node id, address, UDP port] list of findNode and findValue answers.
struct ContactTriple {
  std::string node_id;
  std::string address;
  std::int64_t udp_port;
  bool operator==(const ContactTriple&) const = default;
};
BValue encode_contact_triple(const ContactTriple& triple);
// error::ValueError unless the value is a list of a byte string, a byte string and an integer.
ContactTriple decode_contact_triple(const BValue& value);

// True when text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace vorn::dht::serialization
