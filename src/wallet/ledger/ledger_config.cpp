/*
 * Turns a JSON map into a LedgerConfig one key at a time, so each field keeps its default when its
 * key is absent or null. The anonymous helpers look up a key, throw error::ValueError naming the
 * key, and read integers. LedgerConfig::from_json calls them for each scalar key and calls
 * servers_from_json for the two server lists. The first value of the wrong kind stops the whole
 * parse with that exception. regtest_genesis_hash is never read from the map.
 */
#include "wallet/ledger/ledger_config.h"

#include <string>

#include <nlohmann/json.hpp>

#include "conf/setting.h"
#include "error/errors.h"

namespace vorn::wallet {

using json = nlohmann::json;

namespace {

// Yields nullptr for a non-object map, a missing key or an explicit JSON null, so a null value
// behaves exactly like an absent key and the default stays.
const json* find(const json& map, const char* key) {
  if (!map.is_object()) return nullptr;
  const auto found = map.find(key);
  return found == map.end() || found->is_null() ? nullptr : &*found;
}

[[noreturn]] void bad_value(const char* key) {
  throw error::ValueError(std::string("Ledger configuration value '") + key + "' has the wrong type.");
}

// Accepts only JSON integers: 5.0 or "5" throws. hub_timeout, by contrast, takes any number.
std::int64_t integer_of(const json& value, const char* key) {
  if (!value.is_number_integer()) bad_value(key);
  return value.get<std::int64_t>();
}

}  // namespace

// A non-array throws; an empty array gives an empty list, which replaces the default rather than
// adding to it. A pair's port is range-checked to 0..65535 before the narrowing read into
// uint16_t, so [host, 70000] throws instead of wrapping.
std::vector<conf::Server> servers_from_json(const json& list, const char* key) {
  if (!list.is_array()) bad_value(key);
  std::vector<conf::Server> servers;
  for (const json& item : list) {
    if (item.is_string()) {
      auto server = conf::split_host_port(item.get<std::string>());
      if (!server) bad_value(key);
      servers.push_back(std::move(*server));
    } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_number_integer() &&
               item[1].get<std::int64_t>() >= 0 && item[1].get<std::int64_t>() <= 65535) {
      servers.emplace_back(item[0].get<std::string>(), item[1].get<std::uint16_t>());
    } else {
      bad_value(key);
    }
  }
  return servers;
}

LedgerConfig LedgerConfig::from_json(const json& map) {
  LedgerConfig config;
  // A null map is accepted: find misses every key on a non-object, so the result is all defaults.
  if (!map.is_null() && !map.is_object()) throw error::ValueError("Ledger configuration must be a map.");
  if (const json* v = find(map, "data_path")) {
    if (!v->is_string()) bad_value("data_path");
    config.data_path = v->get<std::string>();
  }
  if (const json* v = find(map, "tx_cache_size")) config.tx_cache_size = integer_of(*v, "tx_cache_size");
  if (const json* v = find(map, "fee_per_byte")) config.fee_per_byte = integer_of(*v, "fee_per_byte");
  if (const json* v = find(map, "fee_per_name_char")) config.fee_per_name_char = integer_of(*v, "fee_per_name_char");
  if (const json* v = find(map, "auto_connect")) {
    if (!v->is_boolean()) bad_value("auto_connect");
    config.auto_connect = v->get<bool>();
  }
  if (const json* v = find(map, "default_servers")) config.network.default_servers = servers_from_json(*v, "default_servers");
  if (const json* v = find(map, "explicit_servers"))
    config.network.explicit_servers = servers_from_json(*v, "explicit_servers");
  if (const json* v = find(map, "jurisdiction")) {
    if (!v->is_string()) bad_value("jurisdiction");
    config.network.jurisdiction = v->get<std::string>();
  }
  // Integers and floats both pass and are read as double, e.g. 30 becomes 30.0.
  if (const json* v = find(map, "hub_timeout")) {
    if (!v->is_number()) bad_value("hub_timeout");
    config.network.hub_timeout = v->get<double>();
  }
  if (const json* v = find(map, "concurrent_hub_requests"))
    config.network.concurrent_hub_requests = integer_of(*v, "concurrent_hub_requests");
  return config;
}

}  // namespace vorn::wallet
