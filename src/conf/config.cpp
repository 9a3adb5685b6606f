/*
 * Declares the settings of each configuration class as a chain of static SettingsTable objects
 * (base, transcode, command-line client, full) and implements BaseConfig's layered lookup. A value
 * comes from runtime sets, parsed command-line arguments, VORN_-prefixed environment variables,
 * the YAML settings file, per-object defaults, then the setting's own default, the first source
 * holding the name winning; typed getters check the JSON type, and path settings are expanded on
 * read. update_config runs a batch of set and unset calls that also land in the file source,
 * writes the file atomically, and puts the in-memory values back if the batch or the write throws.
 * create_from_arguments fills arguments, environment and then the file, so the file path itself
 * can come from the first two.
 */
#include "conf/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "conf/arg_parser.h"
#include "conf/known_hubs.h"
#include "conf/scalars.h"
#include "conf/setting.h"
#include "conf/yaml_file.h"
#include "error/errors.h"
#include "utils/log.h"

namespace vorn::conf {

// The settings of one class: its own declarations plus those of its bases.
struct SettingsTable {
  // Settings declared by this class itself; inherited ones are reached through the base table's
  // pointers, and every table is a function-local static that outlives all users.
  std::vector<std::unique_ptr<Setting>> owned;
  // Own and inherited settings together, sorted by name; help output, settings_dict and argument
  // parsing all follow this order.
  std::vector<const Setting*> sorted;
  std::map<std::string, const Setting*, std::less<>> by_name;
  // Older names mapped to current settings, used when reading a settings file written under those
  // names.
  std::map<std::string, const Setting*, std::less<>> by_previous_name;

  // The base's sorted list is copied and then merged with this class's declarations before one
  // sort over the whole set.
  SettingsTable(const SettingsTable* base, std::vector<std::unique_ptr<Setting>> declared) : owned(std::move(declared)) {
    if (base != nullptr) sorted = base->sorted;
    for (const auto& s : owned) sorted.push_back(s.get());
    std::sort(sorted.begin(), sorted.end(), [](const Setting* a, const Setting* b) { return a->name() < b->name(); });
    for (const Setting* s : sorted) {
      by_name.emplace(s->name(), s);
      for (const auto& old : s->previous_names()) by_previous_name.emplace(old, s);
    }
  }
};

namespace {

using ValueMap = std::map<std::string, json, std::less<>>;

// An environment value longer than this is no setting.
constexpr std::size_t kMaxEnvironmentValue = 256 * 1024;

// Builds the setting in place and hands ownership to the declaration list.
template <class T, class... Args>
void declare(std::vector<std::unique_ptr<Setting>>& into, Args&&... args) {
  into.push_back(std::make_unique<T>(std::forward<Args>(args)...));
}

// Produces [[host, port], ...], the shape get_servers reads back.
json servers(std::initializer_list<std::pair<const char*, int>> list) {
  json out = json::array();
  for (const auto& [host, port] : list) out.push_back(json::array({host, port}));
  return out;
}

// Example: numbered_servers("tracker", 5, 9252) gives five entries whose host names begin
// "tracker1" to "tracker5", each on port 9252.
json numbered_servers(const std::string& prefix, int count, int port) {
  json out = json::array();
  for (int i = 1; i <= count; ++i) out.push_back(json::array({prefix + std::to_string(i) + ".vornnet.io", port}));
  return out;
}

// Each table is built once on first use; a derived table calls its base's accessor first, so the
// base is always complete before a derived table copies its sorted list.
const SettingsTable& base_table() {
  static const SettingsTable table(nullptr, [] {
    std::vector<std::unique_ptr<Setting>> s;
    // The empty default is replaced per object by Config::init with a file inside the data folder.
    declare<Path>(s, "config", "Path to configuration file.", "", std::vector<std::string>{}, "FILE");
    return s;
  }());
  return table;
}

const SettingsTable& transcode_table() {
  static const SettingsTable table(&base_table(), [] {
    using L = std::vector<std::string>;
    std::vector<std::unique_ptr<Setting>> s;
    declare<String>(s, "ffmpeg_path",
                    "Directories searched for the ffmpeg and ffprobe executables before "
                    "<data_dir>/ffmpeg/bin and the executable search path.",
                    "", L{"ffmpeg_folder"});
    declare<String>(s, "video_encoder", "Video codec and its parameters for transcoding.",
                    "libx264 -crf 24 -preset faster -pix_fmt yuv420p");
    declare<Integer>(s, "video_bitrate_maximum",
                     "Highest video bit rate (bits per second) accepted without re-encoding; 0 disables the limit.",
                     5000000);
    declare<String>(
        s, "video_scaler", "Scaling and rate-control parameters used when the bit rate must be reduced.",
        R"x(-vf "scale=if(gte(iw\,ih)\,min(1920\,iw)\,-2):if(lt(iw\,ih)\,min(1920\,ih)\,-2)" -maxrate 5500K -bufsize 5000K)x");
    declare<String>(s, "audio_encoder", "Audio codec and its parameters for transcoding.", "aac -b:a 160k");
    declare<String>(s, "volume_filter", "Audio filter for loudness normalisation; empty for none.", "");
    declare<Integer>(s, "volume_analysis_time",
                     "Seconds from the start of the file examined for audio volume; 0 disables.", 240);
    return s;
  }());
  return table;
}

const SettingsTable& cli_table() {
  static const SettingsTable table(&transcode_table(), [] {
    std::vector<std::unique_ptr<Setting>> s;
    declare<HostPort>(s, "api", "Host name and port of the VORN daemon API.", "localhost:5279",
                      std::vector<std::string>{}, "HOST:PORT");
    declare<Float>(s, "api_timeout",
                   "Seconds the command-line client waits for the daemon's answer; when not set, 60 for most "
                   "commands and 3600 for those that take long by nature (get, publishing).",
                   nullptr, std::vector<std::string>{}, "SECONDS");
    return s;
  }());
  return table;
}

const SettingsTable& config_table() {
  static const SettingsTable table(&cli_table(), [] {
    using L = std::vector<std::string>;
    std::vector<std::unique_ptr<Setting>> s;
    // Null default: get_optional_string yields nullopt unless a source sets it.
    declare<String>(s, "jurisdiction", "Limit interactions to wallet servers of this jurisdiction.", nullptr);
    // The three folders default to the platform's, fixed when a Config is built.
    declare<Path>(s, "data_dir", "Where to store blobs, the daemon database, logs and the settings file.", "", L{},
                  "DIR");
    declare<Path>(s, "download_dir", "Where to save downloaded files.", "", L{"download_directory"}, "DIR");
    declare<Path>(s, "wallet_dir", "Where to store the wallets, the ledger data and the known hubs.", "",
                  L{"vornum_wallet_dir"}, "DIR");
    declare<Strings>(s, "wallets", "Wallet files in <wallet_dir>/wallets to load at startup.",
                     json::array({"default_wallet"}));
    declare<Toggle>(s, "use_upnp", "Use UPnP to set up port redirects for the DHT and the blob server.", true);
    declare<String>(s, "upnp_root_description_url",
                    "Root description URL of the UPnP gateway to use instead of discovering one; empty to discover.",
                    "");
    declare<String>(s, "ip_lookup_url", "Web service telling our external IP address; empty for none.",
                    "https://api.vornnet.io/ip");
    declare<Port>(s, "udp_port", "UDP port of the DHT node.", 4444, L{"dht_node_port"});
    declare<Port>(s, "tcp_port", "TCP port of the blob server.", 4444, L{"peer_port"});
    declare<Port>(s, "prometheus_port", "Port of the metrics HTTP server; 0 disables it.", 0);
    declare<String>(s, "network_interface", "Interface the DHT and the blob server bind.", "0.0.0.0");
    declare<Integer>(s, "split_buckets_under_index",
                     "Routing table bucket index below which a full bucket is always split on a new key.", 2);
    declare<Toggle>(s, "is_bootstrap_node",
                    "Run as a bootstrap node: no routing table balancing, keep as many peers as possible.", false);
    declare<Toggle>(s, "dht_allow_localhost",
                    "Accept loopback addresses for DHT peers and the external address (loopback test networks).",
                    false);
    declare<Float>(s, "download_timeout", "Seconds allowed, cumulatively, for a stream to begin downloading.",
                   30.0);
    declare<Float>(s, "blob_download_timeout", "Seconds allowed to download one blob from a peer.", 30.0);
    declare<Float>(s, "hub_timeout", "Seconds allowed for a wallet server request.", 30.0);
    declare<Float>(s, "peer_connect_timeout", "Seconds allowed to open a TCP connection to a peer.", 3.0);
    // Same as the DHT's own RPC time-out.
    declare<Float>(s, "node_rpc_timeout", "Seconds allowed for a DHT request.", 5.0);
    declare<Toggle>(s, "save_blobs",
                    "Keep encrypted blob files on disk for hosting; when off, downloads keep blobs in memory only.",
                    true);
    declare<Integer>(s, "network_storage_limit",
                     "Megabytes of disk given to hosting content for the network; 0 disables.", 0);
    declare<Integer>(s, "blob_storage_limit", "Megabytes of disk for blob storage; 0 means no limit.", 0);
    declare<Integer>(s, "blob_lru_cache_size",
                     "Decrypted blobs kept in memory to answer range requests; 0 disables the cache.", 32);
    declare<Toggle>(s, "announce_head_and_sd_only",
                    "Announce only a stream's descriptor blob and first data blob to the DHT.", true,
                    L{"announce_head_blobs_only"});
    declare<Integer>(s, "concurrent_blob_announcers", "Blobs announced at once; 0 disables announcing.", 10,
                     L{"concurrent_announcers"});
    declare<Integer>(s, "max_connections_per_download", "Peers connected at once while downloading a blob.", 4,
                     L{"max_connections_per_stream"});
    declare<Integer>(s, "concurrent_hub_requests", "Wallet server requests in flight at once.", 32);
    declare<Float>(s, "fixed_peer_delay",
                   "Seconds before the fixed peers are used when DHT peers are missing or slow.", 2.0);
    // Config::max_key_fee checks that the stored value keeps this amount-and-currency shape.
    declare<MaxKeyFee>(s, "max_key_fee", "Don't download streams with fees exceeding this amount.",
                       json{{"currency", "USD"}, {"amount", 50.0}});
    declare<String>(s, "max_wallet_server_fee", "Largest daily VRC amount paid to wallet servers.", "0.0");
    declare<Toggle>(s, "reflect_streams", "Upload completed streams (published and downloaded) to a reflector.",
                    true, L{"reflect_uploads"});
    declare<Integer>(s, "concurrent_reflector_uploads", "Streams uploaded to a reflector at once.", 10);
    declare<Servers>(s, "reflector_servers", "Reflector servers that mirror published streams (host:port).",
                     servers({{"reflector.vornnet.io", 5566}}));
    declare<Servers>(s, "fixed_peers", "Blob peers to fall back to when the DHT finds none (host:port).",
                     servers({{"cdn.reflector.vornnet.io", 5567}}));
    declare<Servers>(s, "tracker_servers", "UDP trackers used for peer discovery (host:port).",
                     numbered_servers("tracker", 5, 9252));
    declare<Servers>(s, "vornum_servers", "Wallet (SPV) servers (host:port).", numbered_servers("spv", 12, 50001));
    declare<Servers>(s, "known_dht_nodes", "Nodes used to bootstrap the DHT (host:port).",
                     numbered_servers("dht", 9, 4444));
    declare<String>(s, "blockchain_name", "Chain: vorncrd_main, vorncrd_regtest or vorncrd_testnet.",
                    "vorncrd_main");
    declare<Toggle>(s, "save_files", "Save downloaded files to the download directory when not told otherwise.",
                    false);
    declare<Strings>(s, "components_to_skip", "Components not to start.", json::array());
    declare<Toggle>(s, "share_usage_data", "Send usage and diagnostic events.", false,
                    L{"upload_log", "share_debug_info"});
    declare<Toggle>(s, "track_bandwidth", "Keep per-connection byte counts and rates.", true);
    declare<HeaderText>(s, "allowed_origin",
                        "Accepted Origin header of API requests: '*' accepts any, empty only requests without one.",
                        "");
    declare<Strings>(s, "allowed_hosts",
                     "Host names accepted in the Host header of API and streaming requests besides loopback ones "
                     "and the configured host; '*' accepts any.",
                     json::array());
    declare<HostPort>(s, "streaming_server", "Host name and port of the media streaming server.", "localhost:5280",
                      L{}, "HOST:PORT");
    declare<Toggle>(s, "streaming_get", "Serve the /get endpoint of the streaming server.", true);
    // The list holds the accepted choices; the default is one of them.
    declare<StringChoice>(s, "coin_selection_strategy", "Coin selection strategy for new transactions.",
                          L{"sqlite", "prefer_confirmed", "only_confirmed", "standard", "branch_and_bound",
                            "closest_match", "random_draw"},
                          "prefer_confirmed");
    declare<Integer>(s, "transaction_cache_size", "Transactions kept in the ledger's cache.", 131072);
    declare<Toggle>(s, "save_resolved_claims",
                    "Store resolved claims in the daemon database, so that file listings stay current.", true);
    return s;
  }());
  return table;
}

// Settings add their flags in name order, as kept in `sorted`.
void contribute(const SettingsTable& table, ArgumentParser& parser) {
  for (const Setting* s : table.sorted) s->contribute_to_parser(parser);
}

// Example: "data_dir" becomes "VORN_DATA_DIR".
std::string env_name(const std::string& name) {
  std::string var = "VORN_" + name;
  for (char& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return var;
}

// Deserialises a value from an attached source; a plain value error says where it came from.
json deserialize_from(const Setting& s, const json& value, const std::string& origin) {
  try {
    return s.deserialize(value);
  } catch (const error::InputValueError&) {
    throw;
  } catch (const error::ValueError& e) {
    throw error::ValueError(e.message() + " (" + origin + ")");
  }
}

// Signed JSON integers pass; unsigned ones only up to the int64 maximum, so 2^63 fails;
// floating-point values always fail, even 3.0.
bool is_int64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return true;
  return v.is_number_unsigned() &&
         v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

[[noreturn]] void wrong_type(std::string_view name, std::string_view what) {
  throw error::ValueError("Setting '" + std::string(name) + "' " + std::string(what));
}

// Only the last path component counts. Examples: "/a/b.yml" gives ".yml", "a.tar.gz" gives ".gz",
// and ".yaml" alone gives "" because its only dot is the leading one.
std::string file_extension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t first = base.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {};
  return std::string(base.substr(dot));
}

}  // namespace

// Example: ("data", "x.yml") gives "data/x.yml"; an absolute second part replaces the first; an
// empty first part returns the second as it is.
std::string join_path(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (!b.empty() && b.front() == '/') return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// ---- BaseConfig

struct BaseConfig::State {
  // The first four maps are the sources in lookup order; runtime holds values from set and from
  // constructor values.
  ValueMap runtime;
  ValueMap arguments;
  ValueMap environment;
  ValueMap persisted;
  // Set only after set_persisted accepted a path; save and update_config write nothing without it.
  std::optional<std::string> persisted_path;
  ValueMap defaults;  // per-object defaults (platform folders, settings file)
  // Nesting depth of prepare_update; while above zero, set and unset also change the file source.
  int updating = 0;
};

BaseConfig::BaseConfig() : BaseConfig(base_table(), nullptr) {}
BaseConfig::BaseConfig(const json& values) : BaseConfig(base_table(), &values) {}

BaseConfig::BaseConfig(const SettingsTable& table, const json* values)
    : table_(&table), state_(std::make_unique<State>()) {
  // Null values mean no initial settings; any other non-object is refused.
  if (values == nullptr || values->is_null()) return;
  if (!values->is_object()) throw error::ValueError("Settings values must be given as a map of name to value.");
  // Each value goes through set, so it is validated and stored as a runtime value.
  for (const auto& [name, value] : values->items()) set(name, value);
}

BaseConfig::~BaseConfig() = default;

const Setting* BaseConfig::find_setting(std::string_view name) const {
  auto it = table_->by_name.find(name);
  return it == table_->by_name.end() ? nullptr : it->second;
}

const Setting& BaseConfig::setting(std::string_view name) const {
  const Setting* s = find_setting(name);
  if (s == nullptr) throw error::KeyError("Setting '" + std::string(name) + "' does not exist.");
  return *s;
}

const std::vector<const Setting*>& BaseConfig::get_settings() const { return table_->sorted; }

// Example: tcp_port given as 5000 in the environment and 4000 in the file reads 5000; only when no
// source holds it do the per-object then the declared defaults apply.
const json& BaseConfig::raw(const Setting& s) const {
  for (const ValueMap* source : {&state_->runtime, &state_->arguments, &state_->environment, &state_->persisted}) {
    if (auto it = source->find(s.name()); it != source->end()) return it->second;
  }
  if (auto it = state_->defaults.find(s.name()); it != state_->defaults.end()) return it->second;
  return s.default_value();
}

json BaseConfig::get(std::string_view name) const {
  const Setting& s = setting(name);
  const json& value = raw(s);
  // Paths are expanded only when read: environment variables first, then the home prefix; the
  // stored value keeps its original text.
  if (s.is_path() && value.is_string()) return expand_user(expand_vars(value.get_ref<const std::string&>()));
  return value;
}

void BaseConfig::set(std::string_view name, const json& value) {
  const Setting& s = setting(name);
  // A value that fails validation throws before anything is stored.
  s.validate(value);
  state_->runtime[s.name()] = value;
  // Inside update_config the value also becomes part of the settings file.
  if (state_->updating > 0) state_->persisted[s.name()] = value;
}

void BaseConfig::unset(std::string_view name) {
  const Setting& s = setting(name);
  // Only the runtime value (and during an update the file value) goes; arguments and environment
  // values still apply afterwards.
  state_->runtime.erase(s.name());
  if (state_->updating > 0) state_->persisted.erase(s.name());
}

json BaseConfig::settings_dict() const {
  json out = json::object();
  // Goes through get, so path settings appear expanded.
  for (const Setting* s : table_->sorted) out[s->name()] = get(s->name());
  return out;
}

// Defaults never count, including those Config::init sets through set_default.
bool BaseConfig::is_set(std::string_view name) const {
  const Setting& s = setting(name);
  for (const ValueMap* source : {&state_->runtime, &state_->arguments, &state_->environment, &state_->persisted}) {
    if (source->contains(s.name())) return true;
  }
  return false;
}

bool BaseConfig::is_set_to_default(std::string_view name) const {
  const Setting& s = setting(name);
  for (const ValueMap* source : {&state_->runtime, &state_->arguments, &state_->environment, &state_->persisted}) {
    // Only the highest-priority source holding the name is compared, against the per-object
    // default if there is one; e.g. data_dir set in the environment to exactly the platform folder
    // counts as default.
    if (auto it = source->find(s.name()); it != source->end()) return it->second == default_of(name);
  }
  return false;
}

json BaseConfig::default_of(std::string_view name) const {
  const Setting& s = setting(name);
  if (auto it = state_->defaults.find(s.name()); it != state_->defaults.end()) return it->second;
  return s.default_value();
}

// Not validated, unlike set; the value is returned as stored by raw, get and default_of.
void BaseConfig::set_default(std::string_view name, const json& value) {
  state_->defaults[setting(name).name()] = value;
}

void BaseConfig::set_arguments(const json& parsed) {
  ValueMap values;
  if (parsed.is_object()) {
    // Only keys naming a setting of this table are read; other keys in the parsed object are
    // ignored.
    for (const Setting* s : table_->sorted) {
      auto it = parsed.find(s->name());
      if (it == parsed.end()) continue;
      // A null list value is treated as not given, so lower sources still supply the list.
      if (s->is_list() && it->is_null()) continue;
      values[s->name()] = deserialize_from(*s, *it, "command-line option " + s->cli_name());
    }
  } else if (!parsed.is_null()) {
    throw error::ValueError("Parsed arguments must be a map of option to value.");
  }
  // Replaces the whole arguments source, dropping values from any earlier call.
  state_->arguments = std::move(values);
}

void BaseConfig::set_environment(const std::optional<std::map<std::string, std::string>>& environ) {
  ValueMap values;
  for (const Setting* s : table_->sorted) {
    const std::string var = env_name(s->name());
    std::optional<std::string> text;
    // With a map given, only that map is consulted; otherwise each name is looked up in the
    // process environment.
    if (environ) {
      if (auto it = environ->find(var); it != environ->end()) text = it->second;
    } else if (const char* value = std::getenv(var.c_str()); value != nullptr) {
      text = value;
    }
    if (!text) continue;
    if (text->size() > kMaxEnvironmentValue) {
      throw error::ValueError("Environment variable " + var + " is too long.");
    }
    // Environment text is turned into the setting's type, e.g. "5000" for a port.
    values[s->name()] = deserialize_from(*s, json(std::move(*text)), "environment variable " + var);
  }
  state_->environment = std::move(values);
}

void BaseConfig::set_persisted(const std::optional<std::string>& given_path) {
  // Without a given path the current "config" value is used, which already reflects arguments and
  // environment when called from create_from_arguments.
  const std::string path = given_path ? *given_path : get_string("config");
  // An empty path clears the file source and its path, so save becomes a no-op.
  if (path.empty()) {
    state_->persisted.clear();
    state_->persisted_path.reset();
    return;
  }
  const std::string ext = file_extension(path);
  // Checked before reading: "settings.json" is refused naming ".json", and a name with no
  // extension shows an empty one.
  if (ext != ".yml" && ext != ".yaml") {
    throw error::ValueError("File extension '" + ext +
                            "' is not supported, configuration file must be in YAML (.yaml).");
  }

  ValueMap values;
  std::vector<std::pair<std::string, const Setting*>> old_keys;  // in file order
  // An absent or null document leaves the file source empty, while the path is still recorded
  // below so a later save can create the file.
  if (auto loaded = read_yaml_file(path); loaded && !loaded->is_null()) {
    if (!loaded->is_object()) {
      VLOG_WARNING(log::get("vorn.conf"), "{} does not hold a mapping of setting names", path);
      throw error::ConfigParseError(path);
    }
    const std::string origin = "settings file '" + path + "'";
    // Keys matching neither a current nor a previous name are dropped here and so are not written
    // back by save.
    for (const auto& [key, value] : loaded->items()) {
      if (auto it = table_->by_name.find(key); it != table_->by_name.end()) {
        values[key] = deserialize_from(*it->second, json(value), origin);
      } else if (auto old = table_->by_previous_name.find(key); old != table_->by_previous_name.end()) {
        values[key] = deserialize_from(*old->second, json(value), origin);
        old_keys.emplace_back(key, old->second);
      }
    }
  }
  // Older names move to the current ones; an old name's value wins over the current name's.
  for (const auto& [old, s] : old_keys) {
    // extract removes the old key, so the file source and any save hold the value under the
    // current name only.
    auto node = values.extract(old);
    values[s->name()] = std::move(node.mapped());
  }
  state_->persisted = std::move(values);
  state_->persisted_path = path;
  // The path is stored just above before save runs, because save writes only when a path is set.
  if (!old_keys.empty()) {
    VLOG_INFO(log::get("vorn.conf"), "Upgrading old setting names in {}", path);
    save();
  }
}

const std::optional<std::string>& BaseConfig::persisted_path() const { return state_->persisted_path; }

std::string BaseConfig::file_content() const {
  json document = json::object();
  // Only the file source is written, each value serialised by its setting; names that are not
  // settings are skipped.
  for (const auto& [name, value] : state_->persisted) {
    if (const Setting* s = find_setting(name)) document[name] = s->serialize(value);
  }
  std::string content = to_yaml(document);
  // A file the next start would refuse to read must never be written.
  if (content.size() > kMaxYamlFileBytes) {
    throw error::ValueError("The settings would make the settings file larger than " +
                            std::to_string(kMaxYamlFileBytes) + " bytes.");
  }
  return content;
}

void BaseConfig::save() const {
  // No settings file known: nothing is written and no error is raised.
  if (!state_->persisted_path) return;
  write_file_atomically(*state_->persisted_path, file_content());
}

bool BaseConfig::updating() const { return state_->updating > 0; }

// What one update changed in the runtime and file sources: each name with its value before
// (nullopt: the name was absent) and after.
struct BaseConfig::Update::Changes {
  // A nullopt `before` means undo erases the name; a nullopt `after` means the update removed it.
  struct Change {
    std::string name;
    std::optional<json> before;
    std::optional<json> after;
  };
  std::vector<Change> runtime;
  std::vector<Change> persisted;
};

BaseConfig::Update::Update() = default;
BaseConfig::Update::Update(Update&&) noexcept = default;
BaseConfig::Update& BaseConfig::Update::operator=(Update&&) noexcept = default;
BaseConfig::Update::~Update() = default;

namespace {

std::optional<json> value_in(const ValueMap& map, const std::string& name) {
  if (auto it = map.find(name); it != map.end()) return it->second;
  return std::nullopt;
}

// Settings sources hold a few dozen names: comparing them whole is cheap.
template <class Change>
std::vector<Change> differences(const ValueMap& before, const ValueMap& after) {
  std::vector<Change> out;
  std::vector<std::string> names;
  for (const auto& [name, value] : before) names.push_back(name);
  for (const auto& [name, value] : after) {
    if (!before.contains(name)) names.push_back(name);
  }
  for (const auto& name : names) {
    auto was = value_in(before, name);
    auto now = value_in(after, name);
    if (was != now) out.push_back(Change{name, std::move(was), std::move(now)});
  }
  return out;
}

template <class Change>
void put_back(ValueMap& map, const std::vector<Change>& changes) {
  for (const auto& change : changes) {
    // A name that changed again after the update is left alone, so undo never overwrites a later
    // edit.
    if (value_in(map, change.name) != change.after) continue;  // changed again since
    if (change.before) {
      map[change.name] = *change.before;
    } else {
      map.erase(change.name);
    }
  }
}

}  // namespace

// The outermost call snapshots runtime and file values, runs the changes with depth 1, and on
// success records the file content and what changed; nested calls only run their changes inside
// the outer one.
BaseConfig::Update BaseConfig::prepare_update(const std::function<void()>& changes) {
  Update update;
  if (state_->updating > 0) {  // nested: the outermost scope saves, or restores on failure
    ++state_->updating;
    // Lowers the depth on every exit, including an exception, which then propagates to the
    // outermost call to restore the snapshots.
    struct Lower {
      int& depth;
      ~Lower() { --depth; }
    } lower{state_->updating};
    changes();
    // A nested call returns an Update with no changes and no path, so undo ignores it and
    // update_config writes nothing.
    return update;
  }
  ValueMap runtime = state_->runtime;
  ValueMap persisted = state_->persisted;
  state_->updating = 1;
  try {
    changes();
    // The depth drops before the content is built; if file_content throws for a too-large file,
    // the catch still restores both sources.
    state_->updating = 0;
    // Without a settings file the Update has no path, and the changes stay in memory only.
    if (state_->persisted_path) {
      update.content_ = file_content();
      update.path_ = state_->persisted_path;
    }
  } catch (...) {
    state_->updating = 0;
    state_->runtime = std::move(runtime);
    state_->persisted = std::move(persisted);
    throw;
  }
  // Differences are taken against the snapshots only after the changes succeeded, for undo to use.
  update.changes_ = std::make_unique<Update::Changes>();
  using Change = Update::Changes::Change;
  update.changes_->runtime = differences<Change>(runtime, state_->runtime);
  update.changes_->persisted = differences<Change>(persisted, state_->persisted);
  return update;
}

void BaseConfig::undo(const Update& update) {
  if (!update.changes_) return;
  // Both sources are put back name by name, skipping names changed again since.
  put_back(state_->runtime, update.changes_->runtime);
  put_back(state_->persisted, update.changes_->persisted);
}

void BaseConfig::update_config(const std::function<void()>& changes) {
  Update update = prepare_update(changes);
  // Nothing to write when there is no settings file or the call was nested.
  if (!update.path()) return;
  try {
    write_file_atomically(*update.path(), update.content());
  } catch (...) {
    // A failed write puts back the in-memory values so they match the unchanged file.
    undo(update);
    throw;
  }
}

void BaseConfig::contribute_to_parser(ArgumentParser& parser) { contribute(base_table(), parser); }

template <class T>
std::unique_ptr<T> BaseConfig::create_from_arguments_as(const json& args) {
  // Constructing T runs Config::init for a full Config, so the per-object "config" default exists
  // before set_persisted reads it.
  auto config = std::make_unique<T>();
  config->set_arguments(args);
  config->set_environment();
  // Must follow the two calls above: the settings file path may come from a --config argument or
  // VORN_CONFIG.
  config->set_persisted();
  return config;
}

std::unique_ptr<BaseConfig> BaseConfig::create_from_arguments(const json& args) {
  return create_from_arguments_as<BaseConfig>(args);
}

std::string BaseConfig::config() const { return get_string("config"); }

// ---- typed reads

std::string BaseConfig::get_string(std::string_view name) const {
  const Setting& s = setting(name);
  const json& value = raw(s);
  // A non-string value, such as a null default, throws a ValueError naming the setting.
  if (!value.is_string()) wrong_type(name, "must be a string.");
  const auto& text = value.get_ref<const std::string&>();
  return s.is_path() ? expand_user(expand_vars(text)) : text;
}

std::optional<std::string> BaseConfig::get_optional_string(std::string_view name) const {
  const json& value = raw(setting(name));
  // Null gives nullopt; any other value must be a string or get_string throws.
  if (value.is_null()) return std::nullopt;
  return get_string(name);
}

std::int64_t BaseConfig::get_int(std::string_view name) const {
  const json& value = raw(setting(name));
  // Only whole numbers in int64 range pass; 3.0 from a file is refused.
  if (!is_int64(value)) wrong_type(name, "must be an integer.");
  return value.get<std::int64_t>();
}

double BaseConfig::get_double(std::string_view name) const {
  const json& value = raw(setting(name));
  // Any JSON number passes; integers are converted to double.
  if (!value.is_number()) wrong_type(name, "must be a decimal.");
  return value.get<double>();
}

bool BaseConfig::get_bool(std::string_view name) const {
  const json& value = raw(setting(name));
  if (!value.is_boolean()) wrong_type(name, "must be a true/false value.");
  return value.get<bool>();
}

std::vector<std::string> BaseConfig::get_strings(std::string_view name) const {
  const json& value = raw(setting(name));
  if (!value.is_array()) wrong_type(name, "must be a tuple or list of strings.");
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) wrong_type(name, "must be a tuple or list of strings.");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<Server> BaseConfig::get_servers(std::string_view name) const {
  const json& value = raw(setting(name));
  if (!value.is_array()) wrong_type(name, "must be a tuple or list of servers.");
  std::vector<Server> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    // Each entry must be a two-item list of a host string and an integer port from 0 to 65535;
    // ["a", 70000] is refused.
    if (!item.is_array() || item.size() != 2 || !item[0].is_string() || !is_int64(item[1]) ||
        item[1].get<std::int64_t>() < 0 || item[1].get<std::int64_t>() > 65535) {
      wrong_type(name, "must be a list of servers, each a host name and a port from 0 to 65535.");
    }
    out.emplace_back(item[0].get<std::string>(), static_cast<std::uint16_t>(item[1].get<std::int64_t>()));
  }
  return out;
}

Server BaseConfig::get_host_port(std::string_view name) const {
  // Host and port come from the stored text, split by split_host_port; any text it cannot split
  // throws.
  auto host_port = split_host_port(get_string(name));
  if (!host_port) wrong_type(name, "must be HOST:PORT with a port from 0 to 65535.");
  return *host_port;
}

// ---- TranscodeConfig

TranscodeConfig::TranscodeConfig() : BaseConfig(transcode_table(), nullptr) {}
TranscodeConfig::TranscodeConfig(const json& values) : BaseConfig(transcode_table(), &values) {}
// Lets derived classes pass their larger tables up to BaseConfig.
TranscodeConfig::TranscodeConfig(const SettingsTable& table, const json* values) : BaseConfig(table, values) {}

void TranscodeConfig::contribute_to_parser(ArgumentParser& parser) { contribute(transcode_table(), parser); }
std::unique_ptr<TranscodeConfig> TranscodeConfig::create_from_arguments(const json& args) {
  return create_from_arguments_as<TranscodeConfig>(args);
}

std::string TranscodeConfig::ffmpeg_path() const { return get_string("ffmpeg_path"); }
std::string TranscodeConfig::video_encoder() const { return get_string("video_encoder"); }
std::int64_t TranscodeConfig::video_bitrate_maximum() const { return get_int("video_bitrate_maximum"); }
std::string TranscodeConfig::video_scaler() const { return get_string("video_scaler"); }
std::string TranscodeConfig::audio_encoder() const { return get_string("audio_encoder"); }
std::string TranscodeConfig::volume_filter() const { return get_string("volume_filter"); }
std::int64_t TranscodeConfig::volume_analysis_time() const { return get_int("volume_analysis_time"); }

// ---- CLIConfig

CLIConfig::CLIConfig() : TranscodeConfig(cli_table(), nullptr) {}
CLIConfig::CLIConfig(const json& values) : TranscodeConfig(cli_table(), &values) {}
CLIConfig::CLIConfig(const SettingsTable& table, const json* values) : TranscodeConfig(table, values) {}

void CLIConfig::contribute_to_parser(ArgumentParser& parser) { contribute(cli_table(), parser); }
std::unique_ptr<CLIConfig> CLIConfig::create_from_arguments(const json& args) {
  return create_from_arguments_as<CLIConfig>(args);
}

std::string CLIConfig::api() const { return get_string("api"); }
std::string CLIConfig::api_host() const { return get_host_port("api").first; }
std::uint16_t CLIConfig::api_port() const { return get_host_port("api").second; }
// Null means no value set, leaving the caller to choose its own timeout; otherwise the value must
// be a number.
std::optional<double> CLIConfig::api_timeout() const {
  if (get("api_timeout").is_null()) return std::nullopt;
  return get_double("api_timeout");
}

std::string CLIConfig::api_connection_url() const {
  auto [host, port] = get_host_port("api");
  return "http://" + host + ":" + std::to_string(port) + "/vornapi";
}

// ---- Config

Config::Config() : CLIConfig(config_table(), nullptr) { init(current_platform_name(), current_platform_inputs()); }

Config::Config(const json& values) : CLIConfig(config_table(), &values) {
  init(current_platform_name(), current_platform_inputs());
}

Config::Config(const json& values, std::string_view platform_name, const PlatformInputs& inputs)
    : CLIConfig(config_table(), &values) {
  init(platform_name, inputs);
}

Config::~Config() = default;

void Config::init(std::string_view platform_name, const PlatformInputs& inputs) {
  // When the platform gives no directories the folders keep their empty defaults and "config"
  // keeps its own; otherwise the config path is built from data_dir(), which already sees values
  // passed to the constructor, as BaseConfig applied them first.
  if (auto dirs = default_directories(platform_name, inputs)) {
    set_default("data_dir", dirs->data_dir);
    set_default("wallet_dir", dirs->wallet_dir);
    set_default("download_dir", dirs->download_dir);
    // Follows the data folder as it reads now; a later --data-dir does not move it.
    set_default("config", join_path(data_dir(), "daemon_settings.yml"));
  }
  // Built with a reference to this object but not loaded; known_hubs loads its cache on first
  // access.
  known_hubs_ = std::make_unique<KnownHubsList>(*this);
}

void Config::contribute_to_parser(ArgumentParser& parser) { contribute(config_table(), parser); }
std::unique_ptr<Config> Config::create_from_arguments(const json& args) {
  return create_from_arguments_as<Config>(args);
}

std::optional<std::string> Config::jurisdiction() const { return get_optional_string("jurisdiction"); }
std::string Config::data_dir() const { return get_string("data_dir"); }
std::string Config::download_dir() const { return get_string("download_dir"); }
std::string Config::wallet_dir() const { return get_string("wallet_dir"); }
std::vector<std::string> Config::wallets() const { return get_strings("wallets"); }
bool Config::use_upnp() const { return get_bool("use_upnp"); }
std::int64_t Config::udp_port() const { return get_int("udp_port"); }
std::int64_t Config::tcp_port() const { return get_int("tcp_port"); }
std::int64_t Config::prometheus_port() const { return get_int("prometheus_port"); }
std::string Config::network_interface() const { return get_string("network_interface"); }
std::int64_t Config::split_buckets_under_index() const { return get_int("split_buckets_under_index"); }
bool Config::is_bootstrap_node() const { return get_bool("is_bootstrap_node"); }
bool Config::dht_allow_localhost() const { return get_bool("dht_allow_localhost"); }
double Config::download_timeout() const { return get_double("download_timeout"); }
double Config::blob_download_timeout() const { return get_double("blob_download_timeout"); }
double Config::hub_timeout() const { return get_double("hub_timeout"); }
double Config::peer_connect_timeout() const { return get_double("peer_connect_timeout"); }
double Config::node_rpc_timeout() const { return get_double("node_rpc_timeout"); }
bool Config::save_blobs() const { return get_bool("save_blobs"); }
std::int64_t Config::network_storage_limit() const { return get_int("network_storage_limit"); }
std::int64_t Config::blob_storage_limit() const { return get_int("blob_storage_limit"); }
std::int64_t Config::blob_lru_cache_size() const { return get_int("blob_lru_cache_size"); }
bool Config::announce_head_and_sd_only() const { return get_bool("announce_head_and_sd_only"); }
std::int64_t Config::concurrent_blob_announcers() const { return get_int("concurrent_blob_announcers"); }
std::int64_t Config::max_connections_per_download() const { return get_int("max_connections_per_download"); }
std::int64_t Config::concurrent_hub_requests() const { return get_int("concurrent_hub_requests"); }
double Config::fixed_peer_delay() const { return get_double("fixed_peer_delay"); }

std::optional<KeyFee> Config::max_key_fee() const {
  const json value = get("max_key_fee");
  // A null value means no fee limit; any other value must hold a numeric amount and a text
  // currency.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object() || !value.contains("amount") || !value.contains("currency") ||
      !value["amount"].is_number() || !value["currency"].is_string()) {
    wrong_type("max_key_fee", "must be a dict like \"{'amount': 50.0, 'currency': 'USD'}\".");
  }
  return KeyFee{value["amount"].get<double>(), value["currency"].get<std::string>()};
}

std::string Config::max_wallet_server_fee() const { return get_string("max_wallet_server_fee"); }
bool Config::reflect_streams() const { return get_bool("reflect_streams"); }
std::int64_t Config::concurrent_reflector_uploads() const { return get_int("concurrent_reflector_uploads"); }
std::vector<Server> Config::reflector_servers() const { return get_servers("reflector_servers"); }
std::vector<Server> Config::fixed_peers() const { return get_servers("fixed_peers"); }
std::vector<Server> Config::tracker_servers() const { return get_servers("tracker_servers"); }
std::vector<Server> Config::vornum_servers() const { return get_servers("vornum_servers"); }
std::vector<Server> Config::known_dht_nodes() const { return get_servers("known_dht_nodes"); }
std::string Config::blockchain_name() const { return get_string("blockchain_name"); }
bool Config::save_files() const { return get_bool("save_files"); }
std::vector<std::string> Config::components_to_skip() const { return get_strings("components_to_skip"); }
bool Config::share_usage_data() const { return get_bool("share_usage_data"); }
bool Config::track_bandwidth() const { return get_bool("track_bandwidth"); }
std::string Config::allowed_origin() const { return get_string("allowed_origin"); }
std::vector<std::string> Config::allowed_hosts() const { return get_strings("allowed_hosts"); }
std::string Config::streaming_server() const { return get_string("streaming_server"); }
bool Config::streaming_get() const { return get_bool("streaming_get"); }
std::string Config::coin_selection_strategy() const { return get_string("coin_selection_strategy"); }
std::int64_t Config::transaction_cache_size() const { return get_int("transaction_cache_size"); }
bool Config::save_resolved_claims() const { return get_bool("save_resolved_claims"); }

const KnownHubsList& Config::known_hubs() const {
  // The cache is loaded on the first call only; later calls return the same list.
  if (!known_hubs_loaded_) {
    known_hubs_loaded_ = true;
    known_hubs_->load_cache();
  }
  return *known_hubs_;
}

KnownHubsList& Config::known_hubs() {
  // Reuses the const overload so both share the one-time load.
  static_cast<const Config&>(*this).known_hubs();
  return *known_hubs_;
}

std::string Config::streaming_host() const { return get_host_port("streaming_server").first; }
std::uint16_t Config::streaming_port() const { return get_host_port("streaming_server").second; }
// The log file sits in the data folder as read now, so it follows a changed data_dir.
std::string Config::log_file_path() const { return join_path(data_dir(), "vornnet.log"); }

}  // namespace vorn::conf
