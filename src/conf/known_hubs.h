#pragma once
// Wallet servers learnt while running (announced by other servers, probed for details), kept in
// "known_hubs.yml" in the wallet folder: a mapping of "host:port" to a map of details.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "conf/config.h"

namespace vorn::conf {

class KnownHubsList {
 public:
  using Entry = std::pair<Server, nlohmann::json>;  // (host, port) -> details map

  // Hubs announced by servers are outside input; these bound what is kept.
  static constexpr std::size_t kMaxHubs = 10000;
  static constexpr std::size_t kMaxHostLength = 253;

  KnownHubsList();  // no file: load and save do nothing
  // "known_hubs.yml" in the configuration's wallet folder (as it reads now); not read until
  // load_cache() (the configuration does that on first use).
  explicit KnownHubsList(const Config& config);
  // A given file (empty: none); read now with load_cache().
  explicit KnownHubsList(std::string path);

  const std::string& path() const { return path_; }
  bool exists() const;
  // Adds every hub of the file (known ones keep their details). Throws error::ConfigReadError /
  // error::ConfigParseError.
  void load();
  // load(), for the file as the cache it is: one that cannot be read or parsed is logged, moved
  // aside to "<path>.damaged" (replacing an earlier one) and the list starts empty, so that a
  // damaged cache never stops the service.
  void load_cache();
  static constexpr std::string_view kSetAsideSuffix = ".damaged";
  // Writes serialized() in block style, atomically. Throws error::ConfigWriteError.
  void save() const;

  // hub: "host:port" (exactly one ':', port 0..65535). Adds an unknown hub with the details and
  // returns the hub text; returns nullopt when it is known already or malformed.
  std::optional<std::string> set(std::string_view hub, const nlohmann::json& details);
  // set() each with empty details; true when at least one was new.
  bool add_hubs(const std::vector<std::string>& hubs);
  // All hubs without constraints; else those where some constraint key's detail equals the
  // constraint value, or (match_none) where that detail is missing or null. Insertion order.
  std::vector<Entry> filter(bool match_none = false,
                            const nlohmann::json& constraints = nlohmann::json::object()) const;
  // "host:port" -> details.
  nlohmann::json serialized() const;

  const std::vector<Entry>& items() const { return hubs_; }
  std::vector<Entry>::const_iterator begin() const { return hubs_.begin(); }
  std::vector<Entry>::const_iterator end() const { return hubs_.end(); }
  std::size_t size() const { return hubs_.size(); }
  explicit operator bool() const { return !hubs_.empty(); }
  bool contains(const Server& hub) const { return index_.contains(hub); }
  // Details of a known hub, to record what probes learn; nullptr when unknown.
  nlohmann::json* details(const Server& hub);

 private:
  std::string path_;
  std::vector<Entry> hubs_;
  std::map<Server, std::size_t> index_;
};

}  // namespace vorn::conf
