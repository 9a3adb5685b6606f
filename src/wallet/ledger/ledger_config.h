#pragma once
// A ledger's configuration: where it keeps its files, its caches and fees, and how it finds
// wallet servers. The wallet manager builds it from the settings or from a plain map.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "wallet/rpc/network.h"

namespace vorn::wallet {

struct LedgerConfig {
  // The wallet directory; the ledger's own folder is data_path / ledger id.
  std::filesystem::path data_path;
  std::int64_t tx_cache_size = 1024;
  // The ledger's defaults (50 and 0 dewies) when unset.
  std::optional<std::int64_t> fee_per_byte;
  std::optional<std::int64_t> fee_per_name_char;
  // False: the ledger opens its files but never connects.
  bool auto_connect = true;
  rpc::NetworkOptions network;
  // The regression-test chain's genesis block hash (display hex) when a local test chain has
  // a genesis of its own; other networks ignore it.
  std::optional<std::string> regtest_genesis_hash;

  // From a plain map: "data_path", "tx_cache_size", "fee_per_byte", "fee_per_name_char",
  // "auto_connect", "default_servers" and "explicit_servers" (lists of "host:port" texts or
  // [host, port] pairs), "jurisdiction", "hub_timeout", "concurrent_hub_requests". Keys it
  // does not know are ignored; a known key with a value of the wrong kind is an
  // error::ValueError naming it.
  static LedgerConfig from_json(const nlohmann::json& map);
};

// A server list of a configuration map ("host:port" texts or [host, port] pairs);
// error::ValueError naming key for anything else.
std::vector<conf::Server> servers_from_json(const nlohmann::json& list, const char* key);

}  // namespace vorn::wallet
