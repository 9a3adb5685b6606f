/*
 * Keeps a bounded list of hubs keyed by parsed (host, port) and stores it in a YAML file. hubs_
 * holds the entries in the order they were added, and index_ maps each key to its position in
 * hubs_. set() is the only place where both grow, and load_cache() clears both together. load()
 * goes through set(), so entries from the file face the same format, duplicate and size checks as
 * announced ones. save() writes serialized(), which rebuilds each key as host:port.
 */
#include "conf/known_hubs.h"

#include <sys/stat.h>

#include <algorithm>

#include "conf/scalars.h"
#include "conf/yaml_file.h"
#include "error/errors.h"

namespace vorn::conf {
namespace {

// Exactly one ':' is allowed, so text with more colons is refused. The port is first checked as at
// most five plain digits, because parse_int64 would also accept blanks or a '+'. "h:080" reads as
// port 80.
std::optional<Server> parse_hub(std::string_view hub) {
  auto colon = hub.find(':');
  if (colon == std::string_view::npos || hub.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::string_view host = hub.substr(0, colon);
  std::string_view port_text = hub.substr(colon + 1);
  if (host.size() > KnownHubsList::kMaxHostLength || port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  auto port = parse_int64(port_text);
  if (!port || *port > 65535) return std::nullopt;
  return Server{std::string(host), static_cast<std::uint16_t>(*port)};
}

}  // namespace

KnownHubsList::KnownHubsList() = default;

KnownHubsList::KnownHubsList(const Config& config)
    : path_(config.wallet_dir().empty() ? std::string() : join_path(config.wallet_dir(), "known_hubs.yml")) {}

KnownHubsList::KnownHubsList(std::string path) : path_(std::move(path)) { load_cache(); }

bool KnownHubsList::exists() const {
  struct stat st {};
  return !path_.empty() && ::stat(path_.c_str(), &st) == 0;
}

void KnownHubsList::load() {
  if (path_.empty()) return;
  auto loaded = read_yaml_file(path_);
  if (!loaded || loaded->is_null()) return;
  if (!loaded->is_object()) throw error::ConfigParseError(path_);
  // Entries arrive in the JSON object's iteration order. Details that are not a map become an
  // empty map, and entries that set() refuses are skipped.
  for (const auto& [hub, details] : loaded->items()) {
    set(hub, details.is_object() ? nlohmann::json(details) : nlohmann::json::object());
  }
}

void KnownHubsList::load_cache() {
  // A missing file, or no path at all, leaves the list empty without reporting anything.
  if (path_.empty() || !exists()) return;
  try {
    load();
    return;
  } catch (const error::ConfigurationError& e) {
    // Both containers are emptied together so index_ never points past the end of hubs_.
    hubs_.clear();
    index_.clear();
    const std::string aside = path_ + std::string(kSetAsideSuffix);
    // rename replaces an earlier set-aside file. When it fails, the damaged file stays where it
    // is.
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
      report_file_problem(e.message() + " Moved it to '" + aside + "'; starting with no known hubs.");
    } else {
      report_file_problem(e.message() + " Starting with no known hubs.");
    }
  }
}

void KnownHubsList::save() const {
  if (path_.empty()) return;
  write_file_atomically(path_, to_yaml(serialized()));
}

std::optional<std::string> KnownHubsList::set(std::string_view hub, const nlohmann::json& details) {
  auto key = parse_hub(hub);
  // Keys are compared after parsing, so "h:080" counts as a duplicate of a known "h:80". The
  // returned text is the caller's text, not a normalized form.
  if (!key || index_.contains(*key) || hubs_.size() >= kMaxHubs) return std::nullopt;
  index_.emplace(*key, hubs_.size());
  hubs_.emplace_back(std::move(*key), details);
  return std::string(hub);
}

bool KnownHubsList::add_hubs(const std::vector<std::string>& hubs) {
  bool added = false;
  for (const auto& hub : hubs) {
    if (set(hub, nlohmann::json::object())) added = true;
  }
  return added;
}

std::vector<KnownHubsList::Entry> KnownHubsList::filter(bool match_none, const nlohmann::json& constraints) const {
  // A constraints value that is not a non-empty map means no filtering: the result is a copy of
  // every entry.
  if (!constraints.is_object() || constraints.empty()) return hubs_;
  std::vector<Entry> out;
  for (const auto& entry : hubs_) {
    const nlohmann::json& details = entry.second;
    for (const auto& [key, wanted] : constraints.items()) {
      const nlohmann::json* value = nullptr;
      if (details.is_object()) {
        if (auto it = details.find(key); it != details.end()) value = &*it;
      }
      // One matching key is enough, and break stops the entry from being added once per matching
      // key. With match_none and constraints {"v": 2}, a hub whose details lack "v" is kept.
      if ((value != nullptr && *value == wanted) || (match_none && (value == nullptr || value->is_null()))) {
        out.push_back(entry);
        break;
      }
    }
  }
  return out;
}

nlohmann::json KnownHubsList::serialized() const {
  nlohmann::json out = nlohmann::json::object();
  // The key is rebuilt from the parsed port, so a hub added as "h:080" is saved as "h:80".
  for (const auto& [hub, details] : hubs_) out[hub.first + ":" + std::to_string(hub.second)] = details;
  return out;
}

nlohmann::json* KnownHubsList::details(const Server& hub) {
  auto it = index_.find(hub);
  // The pointer points into hubs_, so a later set() that grows the vector can invalidate it.
  return it == index_.end() ? nullptr : &hubs_[it->second].second;
}

}  // namespace vorn::conf
