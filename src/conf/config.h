#pragma once
// Settings objects. A setting's value is looked up on every read in four sources, in order:
// runtime (keyword values and assignments made while running), the command-line arguments,
// the environment (VORN_<NAME>) and the settings file; else the setting's default.
//
// BaseConfig <- TranscodeConfig <- CLIConfig <- Config. Each class declares its settings once;
// get_settings() lists those of the object's class and its bases in ascending name order.
// Objects are used from one thread (the event loop); they are not synchronised.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conf/directories.h"

namespace vorn::conf {

using json = nlohmann::json;
class Setting;
class ArgumentParser;
class KnownHubsList;
struct SettingsTable;

// Assigning NOT_SET removes a runtime value (and, inside an update scope, the file's value),
// so that the next source shows through.
struct NotSet {};
inline constexpr NotSet NOT_SET{};

using Server = std::pair<std::string, std::uint16_t>;

struct KeyFee {
  double amount = 0;
  std::string currency;
};

class BaseConfig {
 public:
  BaseConfig();
  // values: a map of setting name -> value, each assigned (and so validated) as a runtime value.
  explicit BaseConfig(const json& values);
  virtual ~BaseConfig();
  BaseConfig(const BaseConfig&) = delete;
  BaseConfig& operator=(const BaseConfig&) = delete;

  // The value from the first source holding the name, else the default. Path settings come back
  // with $VARS and a leading "~" expanded. Throws error::KeyError for an unknown name.
  json get(std::string_view name) const;
  // Validates, then stores in the runtime source (and in the file's source inside an update
  // scope). Throws error::KeyError for an unknown name, the kind's error for a bad value.
  void set(std::string_view name, const json& value);
  void set(std::string_view name, NotSet) { unset(name); }
  void unset(std::string_view name);

  const Setting* find_setting(std::string_view name) const;  // nullptr when none
  const std::vector<const Setting*>& get_settings() const;   // ascending name
  json settings_dict() const;                                 // name -> current value
  bool is_set(std::string_view name) const;                   // held by any source
  // True when the first source holding the name holds the default; false when none holds it.
  bool is_set_to_default(std::string_view name) const;
  // The default this object falls back to (platform folders are fixed per object).
  json default_of(std::string_view name) const;

  // Attaching sources. Values are deserialised by their setting, not validated; text that does
  // not parse fails with error::ValueError naming where it came from.
  // parsed: option dest -> value as ArgumentParser::parse returns it; an absent name is NOT_SET,
  // and for list settings null is skipped too.
  void set_arguments(const json& parsed);
  // VORN_<NAME> variables of the given map, or of the process environment.
  void set_environment(const std::optional<std::map<std::string, std::string>>& environ = std::nullopt);
  // The settings file at the path, or at the value of `config`; an empty path attaches nothing.
  // Old setting names in the file are moved to the current names and the file is rewritten.
  void set_persisted(const std::optional<std::string>& path = std::nullopt);
  // The attached settings file; nullopt when none.
  const std::optional<std::string>& persisted_path() const;

  // Runs changes with assignments also reaching the settings file's source, then saves the file
  // (when one is attached). If changes or the save fail, every source is restored as it was and
  // the failure propagates. Scopes may nest; the outermost one saves.
  void update_config(const std::function<void()>& changes);
  bool updating() const;
  // Writes the settings file's source to the attached file. Throws error::ConfigWriteError, or
  // error::ValueError when the file would exceed the size the next start reads.
  void save() const;

  // update_config for callers that write the file elsewhere (off the event loop): the changes
  // are made, in memory only, and the returned update holds what the file must now contain.
  // The caller writes it (write_file_atomically) and, if that fails, calls undo(update).
  // Fails like update_config, with nothing changed.
  class Update {
   public:
    Update();
    Update(Update&&) noexcept;
    Update& operator=(Update&&) noexcept;
    ~Update();
    // The file to write; nullopt when no settings file is attached (or inside an outer scope,
    // which writes).
    const std::optional<std::string>& path() const { return path_; }
    const std::string& content() const { return content_; }

   private:
    friend class BaseConfig;
    struct Changes;
    std::optional<std::string> path_;
    std::string content_;
    std::unique_ptr<Changes> changes_;
  };
  Update prepare_update(const std::function<void()>& changes);
  // Puts back what the update changed (names another change has touched since keep theirs).
  void undo(const Update& update);

  static void contribute_to_parser(ArgumentParser& parser);
  static std::unique_ptr<BaseConfig> create_from_arguments(const json& args);

  std::string config() const;

 protected:
  BaseConfig(const SettingsTable& table, const json* values);
  void set_default(std::string_view name, const json& value);

  // Typed reads; a stored value of the wrong type throws error::ValueError naming the setting.
  std::string get_string(std::string_view name) const;
  std::optional<std::string> get_optional_string(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;
  double get_double(std::string_view name) const;
  bool get_bool(std::string_view name) const;
  std::vector<std::string> get_strings(std::string_view name) const;
  std::vector<Server> get_servers(std::string_view name) const;
  // "host:port" of a setting: host before the first ':', port after it (0..65535).
  Server get_host_port(std::string_view name) const;

  template <class T>
  static std::unique_ptr<T> create_from_arguments_as(const json& args);

 private:
  struct State;
  // The settings file's text for the file's source; throws error::ValueError when too large.
  std::string file_content() const;
  const Setting& setting(std::string_view name) const;
  const json& raw(const Setting& setting) const;

  const SettingsTable* table_;
  std::unique_ptr<State> state_;
};

class TranscodeConfig : public BaseConfig {
 public:
  TranscodeConfig();
  explicit TranscodeConfig(const json& values);
  static void contribute_to_parser(ArgumentParser& parser);
  static std::unique_ptr<TranscodeConfig> create_from_arguments(const json& args);

  std::string ffmpeg_path() const;
  std::string video_encoder() const;
  std::int64_t video_bitrate_maximum() const;
  std::string video_scaler() const;
  std::string audio_encoder() const;
  std::string volume_filter() const;
  std::int64_t volume_analysis_time() const;

 protected:
  TranscodeConfig(const SettingsTable& table, const json* values);
};

class CLIConfig : public TranscodeConfig {
 public:
  CLIConfig();
  explicit CLIConfig(const json& values);
  static void contribute_to_parser(ArgumentParser& parser);
  static std::unique_ptr<CLIConfig> create_from_arguments(const json& args);

  std::string api() const;
  std::string api_host() const;
  std::uint16_t api_port() const;
  std::string api_connection_url() const;  // http://host:port/vornapi
  std::optional<double> api_timeout() const;  // nullopt when not set

 protected:
  CLIConfig(const SettingsTable& table, const json* values);
};

class Config : public CLIConfig {
 public:
  Config();
  explicit Config(const json& values);
  // With the rules of a named platform and given inputs instead of this process's.
  Config(const json& values, std::string_view platform_name, const PlatformInputs& inputs);
  ~Config() override;
  static void contribute_to_parser(ArgumentParser& parser);
  static std::unique_ptr<Config> create_from_arguments(const json& args);

  std::optional<std::string> jurisdiction() const;
  std::string data_dir() const;
  std::string download_dir() const;
  std::string wallet_dir() const;
  std::vector<std::string> wallets() const;
  bool use_upnp() const;
  std::int64_t udp_port() const;
  std::int64_t tcp_port() const;
  std::int64_t prometheus_port() const;
  std::string network_interface() const;
  std::int64_t split_buckets_under_index() const;
  bool is_bootstrap_node() const;
  bool dht_allow_localhost() const;
  double download_timeout() const;
  double blob_download_timeout() const;
  double hub_timeout() const;
  double peer_connect_timeout() const;
  double node_rpc_timeout() const;
  bool save_blobs() const;
  std::int64_t network_storage_limit() const;
  std::int64_t blob_storage_limit() const;
  std::int64_t blob_lru_cache_size() const;
  bool announce_head_and_sd_only() const;
  std::int64_t concurrent_blob_announcers() const;
  std::int64_t max_connections_per_download() const;
  std::int64_t concurrent_hub_requests() const;
  double fixed_peer_delay() const;
  std::optional<KeyFee> max_key_fee() const;  // nullopt: no limit
  std::string max_wallet_server_fee() const;
  bool reflect_streams() const;
  std::int64_t concurrent_reflector_uploads() const;
  std::vector<Server> reflector_servers() const;
  std::vector<Server> fixed_peers() const;
  std::vector<Server> tracker_servers() const;
  std::vector<Server> vornum_servers() const;
  std::vector<Server> known_dht_nodes() const;
  std::string blockchain_name() const;
  bool save_files() const;
  std::vector<std::string> components_to_skip() const;
  bool share_usage_data() const;
  bool track_bandwidth() const;
  std::string allowed_origin() const;
  std::vector<std::string> allowed_hosts() const;
  std::string streaming_server() const;
  bool streaming_get() const;
  std::string coin_selection_strategy() const;
  std::int64_t transaction_cache_size() const;
  bool save_resolved_claims() const;

  std::string streaming_host() const;
  std::uint16_t streaming_port() const;
  std::string log_file_path() const;  // "vornnet.log" in data_dir
  // Read from its file on first use, so that commands which need no hubs never read it; a
  // damaged file is set aside (see KnownHubsList::load_cache).
  KnownHubsList& known_hubs();
  const KnownHubsList& known_hubs() const;

 private:
  void init(std::string_view platform_name, const PlatformInputs& inputs);
  std::unique_ptr<KnownHubsList> known_hubs_;
  mutable bool known_hubs_loaded_ = false;
};

// A joined with B by '/', as a path (an empty A gives B).
std::string join_path(std::string_view a, std::string_view b);

}  // namespace vorn::conf
