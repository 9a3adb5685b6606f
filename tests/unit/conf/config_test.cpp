/*
 * Unit tests for the Config settings object: defaults derived from platform folders, the layered
 * sources (settings file, environment, command-line arguments, runtime assignments) and their
 * precedence, validation messages, and how update scopes rewrite the YAML settings file. The
 * ConfigTest fixture builds each Config with Linux rules under a temporary home, using an
 * environment lookup that reports every variable unset, so defaults do not depend on the machine
 * running the tests. A settings file is attached by writing its text first and then calling
 * set_persisted, and tests read the file back to see what an update wrote. message_of turns a
 * thrown error::Error into "Name: message" text so that exact wording can be compared.
 */
#include "conf/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "conf/arg_parser.h"
#include "conf/known_hubs.h"
#include "conf/setting.h"
#include "conf/yaml_file.h"
#include "error/errors.h"
#include "test_support.h"

namespace vorn::conf {
namespace {

using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

// Runs f and returns an empty string if it returns normally, or the error's name and message
// joined by ": " if it throws an error::Error; exceptions of any other type are not caught here
// and propagate to the test.
template <class F>
std::string message_of(F&& f) {
  try {
    f();
    return "";
  } catch (const error::Error& e) {
    return std::string(e.name()) + ": " + e.message();
  }
}

// A Config with Linux rules under a temporary home, blind to the real environment.
class ConfigTest : public ::testing::Test {
 protected:
  // Keeps the real platform inputs, so file-system checks still run, but points home at the
  // temporary folder and swaps getenv for a lookup that always reports unset, so no XDG_ or VORN_
  // variable from the shell changes the defaults.
  PlatformInputs inputs() const {
    PlatformInputs in = current_platform_inputs();
    in.home = home();
    in.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    return in;
  }
  std::string home() const { return dir.file("home"); }
  // Builds a Config from keyword values under the "linux" rules; the default empty JSON object
  // means no keyword settings at all.
  std::unique_ptr<Config> make(const json& values = json::object()) const {
    return std::make_unique<Config>(values, "linux", inputs());
  }
  // A Config attached to a settings file holding the given text.
  std::unique_ptr<Config> with_file(const std::string& text) {
    write_text(settings, text);
    auto c = make();
    // Attaching reads the file at once (old names are upgraded and bad values rejected here),
    // which is why the text must already be written.
    c->set_persisted(settings);
    return c;
  }

  TempDir dir;
  // Initialised from dir, so this relies on dir being declared before it; members are constructed
  // in declaration order.
  std::string settings = dir.file("settings.yml");
};

TEST_F(ConfigTest, DefaultsAndDerivedValues) {
  auto c = make();
  // The temporary home holds neither old folder (~/.vornnet or ~/.vornum) and getenv is blind to
  // XDG_DATA_HOME, so the Linux default under ~/.local/share is chosen.
  const std::string data = home() + "/.local/share/vorn/vornnet";
  EXPECT_EQ(c->data_dir(), data);
  EXPECT_EQ(c->wallet_dir(), home() + "/.local/share/vorn/vornum");
  EXPECT_EQ(c->download_dir(), home() + "/Downloads");
  // The settings file and the log file are derived from data_dir, while the known hubs file is
  // derived from wallet_dir.
  EXPECT_EQ(c->config(), data + "/daemon_settings.yml");
  EXPECT_EQ(c->log_file_path(), data + "/vornnet.log");
  EXPECT_EQ(c->known_hubs().path(), home() + "/.local/share/vorn/vornum/known_hubs.yml");

  EXPECT_EQ(c->tcp_port(), 4444);
  EXPECT_EQ(c->udp_port(), 4444);
  EXPECT_DOUBLE_EQ(c->download_timeout(), 30.0);
  EXPECT_DOUBLE_EQ(c->node_rpc_timeout(), 5.0);
  EXPECT_TRUE(c->use_upnp());
  EXPECT_FALSE(c->share_usage_data());
  EXPECT_EQ(c->wallets(), std::vector<std::string>{"default_wallet"});
  EXPECT_TRUE(c->components_to_skip().empty());
  EXPECT_FALSE(c->jurisdiction().has_value());
  EXPECT_EQ(c->max_wallet_server_fee(), "0.0");
  EXPECT_EQ(c->coin_selection_strategy(), "prefer_confirmed");
  EXPECT_EQ(c->transaction_cache_size(), 131072);
  // max_key_fee is optional, and its default holds both an amount and a currency.
  auto fee = c->max_key_fee();
  ASSERT_TRUE(fee.has_value());
  EXPECT_DOUBLE_EQ(fee->amount, 50.0);
  EXPECT_EQ(fee->currency, "USD");
  EXPECT_EQ(c->video_scaler(),
            R"x(-vf "scale=if(gte(iw\,ih)\,min(1920\,iw)\,-2):if(lt(iw\,ih)\,min(1920\,ih)\,-2)" -maxrate 5500K -bufsize 5000K)x");

  // Groups each server-list accessor with its expected length and the one port all its entries
  // share, so a single loop checks all five lists; a Server is a host/port pair read through first
  // and second.
  struct ServerList {
    std::vector<Server> servers;
    std::size_t count;
    std::uint16_t port;
  };
  for (const auto& [servers, count, port] :
       {ServerList{c->reflector_servers(), 1, 5566}, ServerList{c->fixed_peers(), 1, 5567},
        ServerList{c->tracker_servers(), 5, 9252}, ServerList{c->vornum_servers(), 12, 50001},
        ServerList{c->known_dht_nodes(), 9, 4444}}) {
    EXPECT_EQ(servers.size(), count);
    for (const auto& s : servers) {
      EXPECT_EQ(s.second, port);
      EXPECT_TRUE(s.first.ends_with(".vornnet.io")) << s.first;
    }
  }

  EXPECT_EQ(c->api_host(), "localhost");
  EXPECT_EQ(c->api_port(), 5279);
  EXPECT_EQ(c->api_connection_url(), "http://localhost:5279/vornapi");
  EXPECT_EQ(c->streaming_host(), "localhost");
  EXPECT_EQ(c->streaming_port(), 5280);
  c->set("api", "127.0.0.1:6000");
  EXPECT_EQ(c->api_connection_url(), "http://127.0.0.1:6000/vornapi");
}

TEST_F(ConfigTest, SettingsOfEachClassInNameOrder) {
  struct Case {
    std::unique_ptr<BaseConfig> config;
    std::size_t count;
  };
  std::vector<Case> cases;
  // Expected totals: 1 for BaseConfig, 8 for TranscodeConfig, 10 for CLIConfig and 60 for Config;
  // each list must be sorted by name, and settings_dict must have exactly one entry per setting.
  cases.push_back({std::make_unique<BaseConfig>(), 1});
  cases.push_back({std::make_unique<TranscodeConfig>(), 8});
  cases.push_back({std::make_unique<CLIConfig>(), 10});
  cases.push_back({make(), 60});
  for (const auto& [config, count] : cases) {
    const auto& settings = config->get_settings();
    EXPECT_EQ(settings.size(), count);
    EXPECT_TRUE(std::is_sorted(settings.begin(), settings.end(),
                               [](const Setting* a, const Setting* b) { return a->name() < b->name(); }));
    EXPECT_EQ(config->settings_dict().size(), count);
  }
  auto c = make();
  EXPECT_EQ(c->find_setting("nope"), nullptr);
  ASSERT_NE(c->find_setting("tcp_port"), nullptr);
  // previous_names lists the old spellings that are still accepted and renamed when a settings
  // file is read.
  EXPECT_EQ(c->find_setting("tcp_port")->previous_names(), std::vector<std::string>{"peer_port"});
  EXPECT_EQ(c->find_setting("data_dir")->metavar(), "DIR");
  EXPECT_EQ(c->find_setting("share_usage_data")->previous_names(),
            (std::vector<std::string>{"upload_log", "share_debug_info"}));
  // The CLI's settings are only those of CLIConfig and its bases.
  EXPECT_EQ(CLIConfig().find_setting("tcp_port"), nullptr);
}

TEST_F(ConfigTest, KeywordValuesAreValidatedRuntimeValues) {
  // Keyword values given at construction count as runtime values, so is_set reports true for them.
  auto c = make({{"tcp_port", 5}, {"data_dir", dir.file("d")}});
  EXPECT_EQ(c->tcp_port(), 5);
  EXPECT_TRUE(c->is_set("tcp_port"));
  // The default settings file follows the data folder given when building.
  EXPECT_EQ(c->config(), dir.file("d") + "/daemon_settings.yml");
  // ... but not one given later.
  auto later = make();
  const std::string platform_file = later->config();
  // Changing data_dir through arguments moves the data folder, but config keeps the path computed
  // when the object was built.
  later->set_arguments({{"data_dir", dir.file("other")}});
  EXPECT_EQ(later->data_dir(), dir.file("other"));
  EXPECT_EQ(later->config(), platform_file);

  // A value of the wrong type fails during construction with ValueError; an unknown name raises
  // KeyError, whether given at construction or assigned later.
  EXPECT_EQ(message_of([&] { make({{"tcp_port", "x"}}); }), "ValueError: Setting 'tcp_port' must be an integer.");
  EXPECT_EQ(message_of([&] { make({{"no_such_setting", 1}}); }), "KeyError: Setting 'no_such_setting' does not exist.");
  EXPECT_THROW(c->set("no_such_setting", 1), error::KeyError);
}

TEST_F(ConfigTest, SourcesAreSearchedInOrder) {
  // Precedence, highest first: runtime assignment, command-line arguments, environment, settings
  // file, default. Each layer below sets tcp_port to the next number, and clearing them in reverse
  // order reveals 3, 2, 1 and finally the default 4444.
  auto c = with_file("tcp_port: 1\n");
  EXPECT_EQ(c->tcp_port(), 1);
  // Environment names are VORN_ followed by the setting name in upper case.
  c->set_environment(std::map<std::string, std::string>{{"VORN_TCP_PORT", "2"}});
  EXPECT_EQ(c->tcp_port(), 2);
  c->set_arguments({{"tcp_port", "3"}});
  EXPECT_EQ(c->tcp_port(), 3);
  c->set("tcp_port", 4);
  EXPECT_EQ(c->tcp_port(), 4);

  // Assigning NOT_SET drops only the runtime value.
  c->set("tcp_port", NOT_SET);
  EXPECT_EQ(c->tcp_port(), 3);
  c->set_arguments(json::object());
  EXPECT_EQ(c->tcp_port(), 2);
  c->set_environment(std::map<std::string, std::string>{});
  EXPECT_EQ(c->tcp_port(), 1);
  // An empty path detaches the file, so its values stop counting and persisted_path becomes empty.
  c->set_persisted("");
  EXPECT_EQ(c->tcp_port(), 4444);
  EXPECT_FALSE(c->persisted_path().has_value());
}

TEST_F(ConfigTest, RuntimeValueHidesFileValueAndClearingInAScopeRemovesIt) {
  auto c = with_file("tcp_port: 1111\nudp_port: 2222\n");
  c->set("tcp_port", 5555);
  EXPECT_EQ(c->tcp_port(), 5555);
  // Outside an update scope, unset only removes the runtime value, so the file's 1111 shows
  // through again.
  c->unset("tcp_port");
  EXPECT_EQ(c->tcp_port(), 1111);
  EXPECT_EQ(read_text(settings), "tcp_port: 1111\nudp_port: 2222\n");  // plain assignments never write

  // Inside update_config, unset also removes the key from the file, so the value falls to the
  // default and the file is rewritten without it.
  c->update_config([&] { c->unset("tcp_port"); });
  EXPECT_EQ(c->tcp_port(), 4444);
  EXPECT_EQ(read_text(settings), "udp_port: 2222\n");

  // Assignments inside a scope are saved with keys in name order.
  c->update_config([&] { c->set("tcp_port", 4445); });
  EXPECT_EQ(read_text(settings), "tcp_port: 4445\nudp_port: 2222\n");
  c->unset("tcp_port");  // the file's copy remains
  EXPECT_EQ(c->tcp_port(), 4445);
}

TEST_F(ConfigTest, OldNamesAreUpgradedAndTheFileRewritten) {
  // download_directory is an old name for download_dir, so it is read under the new name; the
  // rewrite keeps only known settings, dropping unknown_key.
  auto c = with_file("download_directory: /x\nunknown_key: 1\n");
  EXPECT_EQ(c->download_dir(), "/x");
  EXPECT_EQ(read_text(settings), "download_dir: /x\n");

  // Whichever line comes first, the value under the old name (1) beats the one under the new name
  // (2), and the file is rewritten with only tcp_port.
  for (const std::string text : {"peer_port: 1\ntcp_port: 2\n", "tcp_port: 2\npeer_port: 1\n"}) {
    c = with_file(text);
    EXPECT_EQ(c->tcp_port(), 1) << text;
    EXPECT_EQ(read_text(settings), "tcp_port: 1\n");
  }

  // Without old names the file is left as the user wrote it.
  const std::string text = "# mine\ntcp_port: 7  # note\n";
  c = with_file(text);
  EXPECT_EQ(read_text(settings), text);
}

TEST_F(ConfigTest, SettingsFilePathRules) {
  auto c = make();
  // Only .yml and .yaml are accepted. A file named ".yml" counts as having no extension, so it is
  // reported as ''.
  EXPECT_EQ(message_of([&] { c->set_persisted(dir.file("settings.json")); }),
            "ValueError: File extension '.json' is not supported, configuration file must be in YAML (.yaml).");
  EXPECT_EQ(message_of([&] { c->set_persisted(dir.file("settings")); }),
            "ValueError: File extension '' is not supported, configuration file must be in YAML (.yaml).");
  EXPECT_EQ(message_of([&] { c->set_persisted(dir.file(".yml")); }),
            "ValueError: File extension '' is not supported, configuration file must be in YAML (.yaml).");
  c->set_persisted(dir.file("a.yaml"));
  EXPECT_EQ(c->persisted_path(), dir.file("a.yaml"));

  // An empty `config` attaches nothing, and update scopes then write nothing.
  auto empty = make({{"config", ""}});
  empty->set_persisted();
  EXPECT_FALSE(empty->persisted_path().has_value());
  // With no file attached the scope still applies the runtime assignment; it simply has nothing to
  // write.
  empty->update_config([&] { empty->set("tcp_port", 1); });
  EXPECT_EQ(empty->tcp_port(), 1);

  // With no path given, the value of `config` (expanded) is used.
  ScopedEnv env;
  env.set("VORN_TEST_CONF_DIR", dir.path().string());
  write_text(dir.file("from_config.yml"), "udp_port: 9\n");
  // $VORN_TEST_CONF_DIR is expanded from the process environment, which ScopedEnv set above, not
  // from the fixture's blind getenv.
  auto by_config = make({{"config", "$VORN_TEST_CONF_DIR/from_config.yml"}});
  by_config->set_persisted();
  EXPECT_EQ(by_config->udp_port(), 9);
}

TEST_F(ConfigTest, AFailedUpdateChangesNothing) {
  auto c = with_file("udp_port: 1\n");
  c->set("tcp_port", 10);
  EXPECT_THROW(c->update_config([&] {
    c->set("tcp_port", 20);
    c->set("udp_port", 30);
    // "sometimes" is not a valid toggle, so the whole scope is rolled back: tcp_port returns to
    // the 10 assigned before it, udp_port to the file's 1, and the file stays unchanged.
    c->set("use_upnp", "sometimes");
  }),
               error::ValueError);
  // updating() is false again after the exception, so a later scope can start.
  EXPECT_FALSE(c->updating());
  EXPECT_EQ(c->tcp_port(), 10);
  EXPECT_EQ(c->udp_port(), 1);
  EXPECT_EQ(read_text(settings), "udp_port: 1\n");

  // A save that fails is reported, and the assignments are undone.
  std::filesystem::create_directory(dir.file("sub"));
  auto d = make();
  d->set_persisted(dir.file("sub") + "/settings.yml");
  // The folder is removed after attaching, so saving cannot create the file; the error is
  // ConfigWriteError and the assignment inside the scope is undone.
  std::filesystem::remove(dir.file("sub"));
  EXPECT_THROW(d->update_config([&] { d->set("tcp_port", 20); }), error::ConfigWriteError);
  EXPECT_FALSE(d->is_set("tcp_port"));
  EXPECT_FALSE(d->updating());
}

TEST_F(ConfigTest, IsSetAndIsSetToDefault) {
  auto c = make();
  EXPECT_FALSE(c->is_set("tcp_port"));
  // Being equal to the default is not enough for is_set_to_default; some source must actually hold
  // the value.
  EXPECT_FALSE(c->is_set_to_default("tcp_port"));  // equal to the default, but held by no source
  // The environment text "4444" is converted before being compared with the default 4444, so it
  // counts as the default.
  c->set_environment(std::map<std::string, std::string>{{"VORN_TCP_PORT", "4444"}});
  EXPECT_TRUE(c->is_set("tcp_port"));
  EXPECT_TRUE(c->is_set_to_default("tcp_port"));
  c->set("tcp_port", 5);
  // The runtime 5 now hides the environment's 4444, so the setting no longer matches its default.
  EXPECT_FALSE(c->is_set_to_default("tcp_port"));  // the first source holding it decides
  c->set("download_timeout", 30.0);
  EXPECT_TRUE(c->is_set_to_default("download_timeout"));
  // Platform folders are this object's defaults.
  c->set("data_dir", c->default_of("data_dir"));
  EXPECT_TRUE(c->is_set_to_default("data_dir"));
}

TEST_F(ConfigTest, EnvironmentTexts) {
  auto c = make();
  // Each entry tests one conversion rule: "no" is a false toggle, comma lists are trimmed, a
  // malformed server entry ("bad") is skipped, JSON arrays are accepted, an empty text gives an
  // empty but set list, and "null" clears an optional value. Names that are not settings, or that
  // lack the VORN_ prefix, are ignored, which is why tcp_port stays 4444.
  c->set_environment(std::map<std::string, std::string>{
      {"VORN_USE_UPNP", "no"},
      {"VORN_WALLETS", "a, b"},
      {"VORN_KNOWN_DHT_NODES", "127.0.0.1:4444,bad,127.0.0.2:4445"},
      {"VORN_FIXED_PEERS", "[\"127.0.0.1:5567\"]"},
      {"VORN_COMPONENTS_TO_SKIP", ""},
      {"VORN_MAX_KEY_FEE", "null"},
      {"VORN_DOWNLOAD_TIMEOUT", "12"},
      {"VORN_JURISDICTION", "eu"},
      {"VORN_NOT_A_SETTING", "x"},
      {"tcp_port", "1"},
  });
  EXPECT_FALSE(c->use_upnp());
  EXPECT_EQ(c->wallets(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->known_dht_nodes(), (std::vector<Server>{{"127.0.0.1", 4444}, {"127.0.0.2", 4445}}));
  EXPECT_EQ(c->fixed_peers(), (std::vector<Server>{{"127.0.0.1", 5567}}));
  EXPECT_TRUE(c->is_set("components_to_skip"));
  EXPECT_TRUE(c->components_to_skip().empty());
  EXPECT_FALSE(c->max_key_fee().has_value());
  EXPECT_DOUBLE_EQ(c->download_timeout(), 12.0);
  EXPECT_EQ(c->jurisdiction(), "eu");
  EXPECT_EQ(c->tcp_port(), 4444);

  // Errors from the environment name the variable that held the bad text.
  EXPECT_EQ(message_of([&] {
              c->set_environment(std::map<std::string, std::string>{{"VORN_TCP_PORT", "abc"}});
            }),
            "ValueError: Setting 'tcp_port' must be an integer. (environment variable VORN_TCP_PORT)");
  EXPECT_THROW(c->set_environment(std::map<std::string, std::string>{{"VORN_USE_UPNP", "maybe"}}),
               error::ValueError);

  ScopedEnv env;
  env.set("VORN_UDP_PORT", "4446");
  // With no map, set_environment reads the real process environment, so the variable set through
  // ScopedEnv is picked up.
  c->set_environment();
  EXPECT_EQ(c->udp_port(), 4446);
}

TEST_F(ConfigTest, CreateFromArguments) {
  ScopedEnv env;
  // create_from_arguments is not given the fixture's inputs, so here HOME points at the temporary
  // home and the XDG variables are cleared, which makes data_dir come out under that home.
  env.set("HOME", home())
      .set("XDG_CONFIG_HOME", std::nullopt)
      .set("XDG_DATA_HOME", std::nullopt)
      .set("XDG_DOWNLOAD_DIR", std::nullopt)
      .set("VORN_UDP_PORT", "4446")
      .set("VORN_TCP_PORT", "1");
  write_text(settings, "prometheus_port: 9000\ntcp_port: 2\n");

  ArgumentParser parser("vornnet");
  Config::contribute_to_parser(parser);
  // Repeated --wallets flags build a list, --max-key-fee takes an amount and a currency, and "h:1"
  // becomes the Server {"h", 1}; --config attaches the file written above.
  auto parsed = parser.parse({"--tcp-port", "5", "--no-use-upnp", "--wallets", "w1", "--wallets", "w2",
                              "--max-key-fee", "1", "btc", "--config", settings, "--known-dht-nodes", "h:1"},
                             true);
  ASSERT_TRUE(parsed.remaining.empty());
  auto c = Config::create_from_arguments(parsed.values);
  EXPECT_EQ(c->data_dir(), home() + "/.local/share/vorn/vornnet");
  // The argument 5 beats both the environment's 1 and the file's 2; udp_port comes from the
  // environment and prometheus_port from the file.
  EXPECT_EQ(c->tcp_port(), 5);
  EXPECT_EQ(c->udp_port(), 4446);
  EXPECT_EQ(c->prometheus_port(), 9000);
  EXPECT_FALSE(c->use_upnp());
  EXPECT_EQ(c->wallets(), (std::vector<std::string>{"w1", "w2"}));
  EXPECT_EQ(c->known_dht_nodes(), (std::vector<Server>{{"h", 1}}));
  ASSERT_TRUE(c->max_key_fee().has_value());
  // The currency given as "btc" is stored in upper case.
  EXPECT_EQ(c->max_key_fee()->currency, "BTC");
  EXPECT_EQ(c->persisted_path(), settings);

  // A list flag that was never used (null) and absent options are not set.
  c->set_arguments({{"wallets", nullptr}, {"max_key_fee", nullptr}});
  EXPECT_FALSE(c->is_set("wallets"));
  EXPECT_TRUE(c->is_set("max_key_fee"));
  EXPECT_FALSE(c->max_key_fee().has_value());

  // Errors from arguments name the option flag rather than the setting.
  EXPECT_EQ(message_of([&] { c->set_arguments({{"tcp_port", "x"}}); }),
            "ValueError: Setting 'tcp_port' must be an integer. (command-line option --tcp-port)");
}

TEST_F(ConfigTest, ParserFlagsPerClass) {
  ArgumentParser cli("vornnet", "", false);
  CLIConfig::contribute_to_parser(cli);
  std::vector<std::string> flags;
  // The first flag of each option is its long form; CLIConfig contributes options only for its own
  // settings and those of its bases, in name order.
  for (const auto& o : cli.options()) flags.push_back(o.flags.front());
  EXPECT_EQ(flags, (std::vector<std::string>{"--api", "--api-timeout", "--audio-encoder", "--config", "--ffmpeg-path",
                                             "--video-bitrate-maximum", "--video-encoder", "--video-scaler",
                                             "--volume-analysis-time", "--volume-filter"}));
  EXPECT_EQ(cli.find_option("--api")->metavar, "HOST:PORT");

  ArgumentParser start("vornnet start");
  Config::contribute_to_parser(start);
  // Config also adds --no- options for a toggle (save_files) and for the optional max_key_fee, and
  // list settings such as vornum_servers use the append action.
  EXPECT_NE(start.find_option("--no-save-files"), nullptr);
  EXPECT_NE(start.find_option("--no-max-key-fee"), nullptr);
  EXPECT_EQ(start.find_option("--data-dir")->metavar, "DIR");
  EXPECT_EQ(start.find_option("--vornum-servers")->action, ArgAction::append);
}

TEST_F(ConfigTest, FileValuesOfTheWrongShape) {
  // Reading a file is lenient: a whole number becomes a float, 'off' becomes false, a number
  // becomes the text "0.5", an empty value becomes "", and a single item becomes a one-item list.
  auto c = with_file(
      "download_timeout: 30\n"        // a whole number for a decimal setting
      "use_upnp: 'off'\n"             // quoted text for a toggle
      "max_wallet_server_fee: 0.5\n"  // a number for a text setting
      "volume_filter:\n"              // empty for a text setting
      "components_to_skip: dht\n");
  EXPECT_DOUBLE_EQ(c->download_timeout(), 30.0);
  EXPECT_TRUE(c->get("download_timeout").is_number_float());
  EXPECT_FALSE(c->use_upnp());
  EXPECT_EQ(c->max_wallet_server_fee(), "0.5");
  EXPECT_EQ(c->volume_filter(), "");
  EXPECT_EQ(c->components_to_skip(), std::vector<std::string>{"dht"});

  // Shapes that cannot be converted raise ValueError, with the file's path added at the end of the
  // message.
  for (const std::string text : {"tcp_port: [1]\n", "wallets: {a: 1}\n", "tcp_port: abc\n"}) {
    write_text(settings, text);
    auto d = make();
    std::string message = message_of([&] { d->set_persisted(settings); });
    EXPECT_TRUE(message.starts_with("ValueError: Setting '")) << message;
    EXPECT_TRUE(message.ends_with("(settings file '" + settings + "')")) << message;
  }
  // An unclosed bracket and a top-level list are not usable settings files and raise
  // ConfigParseError, while an empty file is accepted.
  write_text(settings, "tcp_port: [1\n");
  EXPECT_THROW(make()->set_persisted(settings), error::ConfigParseError);
  write_text(settings, "- a list\n");
  EXPECT_THROW(make()->set_persisted(settings), error::ConfigParseError);
  write_text(settings, "");
  EXPECT_NO_THROW(make()->set_persisted(settings));
}

TEST_F(ConfigTest, TypedReadsRefuseValuesTheyCannotRepresent) {
  auto c = make();
  // The assignment is accepted because validation only checks that each port is an integer, so the
  // range check happens in the typed accessor when the list is read.
  c->set("known_dht_nodes", json::array({json::array({"h", 70000})}));  // validation only checks "an int"
  EXPECT_EQ(message_of([&] { c->known_dht_nodes(); }),
            "ValueError: Setting 'known_dht_nodes' must be a list of servers, each a host name and a port from 0 "
            "to 65535.");
  // Assignments refuse such texts; the environment and the file are read without validation.
  for (const std::string api : {"localhost", "h:70000", "h:", "h:-1", "h:1:2"}) {
    c->set_environment(std::map<std::string, std::string>{{"VORN_API", api}});
    // api_port splits HOST:PORT when read, so a missing port, an empty port, a negative or
    // out-of-range port, and an extra colon all raise the same error.
    EXPECT_EQ(message_of([&] { c->api_port(); }),
              "ValueError: Setting 'api' must be HOST:PORT with a port from 0 to 65535.")
        << api;
  }
  // 65535 is the highest port accepted.
  c->set("api", "h:65535");
  EXPECT_EQ(c->api_port(), 65535);
}

TEST_F(ConfigTest, SavedFileFormatAndRoundTrip) {
  auto c = with_file("");
  c->update_config([&] {
    c->set("download_timeout", 12.0);
    c->set("max_key_fee", json{{"amount", 1.0}, {"currency", "BTC"}});
    c->set("reflector_servers", json::array({json::array({"a", 1})}));
    c->set("wallets", json::array({"yes", "w"}));
    c->set("jurisdiction", "0.5");
  });
  // Keys are written in name order, floats keep their decimal point, texts that would read back as
  // another type ("0.5", "yes") are quoted, and servers are written as host:port with two-space
  // indentation.
  EXPECT_EQ(read_text(settings),
            "download_timeout: 12.0\n"
            "jurisdiction: \"0.5\"\n"
            "max_key_fee:\n"
            "  amount: 1.0\n"
            "  currency: BTC\n"
            "reflector_servers:\n"
            "  - a:1\n"
            "wallets:\n"
            "  - \"yes\"\n"
            "  - w\n");
  // Loading the saved file into a new object must give the same settings_dict, which shows that
  // the quoting preserves each value's type.
  auto again = make();
  again->set_persisted(settings);
  EXPECT_EQ(again->settings_dict(), c->settings_dict());
}

TEST_F(ConfigTest, PathSettingsAreExpandedOnRead) {
  ScopedEnv env;
  env.set("HOME", "/home/tester").set("VORN_TEST_BASE", "/base");
  auto c = make();
  // Path settings expand ~ and $VARIABLES when they are read, so get, settings_dict and the
  // derived log path all see the expanded form.
  c->set("download_dir", "~/dl");
  EXPECT_EQ(c->download_dir(), "/home/tester/dl");
  c->set("data_dir", "$VORN_TEST_BASE/data");
  EXPECT_EQ(c->data_dir(), "/base/data");
  EXPECT_EQ(c->get("data_dir"), "/base/data");
  EXPECT_EQ(c->settings_dict()["data_dir"], "/base/data");
  EXPECT_EQ(c->log_file_path(), "/base/data/vornnet.log");
  c->set("video_encoder", "~/x");  // not a path setting
  EXPECT_EQ(c->video_encoder(), "~/x");
}

TEST_F(ConfigTest, PlatformRulesChooseDarwinBeforeWindows) {
  auto c = std::make_unique<Config>(json::object(), "darwin", inputs());
  EXPECT_EQ(c->data_dir(), home() + "/Library/Application Support/VORN");
  EXPECT_EQ(c->wallet_dir(), home() + "/.vornum");
  // A platform without rules has no default folders, so every path derived from them is empty too.
  auto other = std::make_unique<Config>(json::object(), "plan9", inputs());
  EXPECT_EQ(other->data_dir(), "");
  EXPECT_EQ(other->config(), "");
  EXPECT_EQ(other->known_hubs().path(), "");
}

TEST_F(ConfigTest, KnownHubsAreLoadedFromTheWalletFolder) {
  std::filesystem::create_directories(dir.file("wallet"));
  // Two entries keyed host:port, one of them with an empty map, so both are counted.
  write_text(dir.file("wallet") + "/known_hubs.yml", "h1:50001:\n  country: US\nh2:50001: {}\n");
  auto c = make({{"wallet_dir", dir.file("wallet")}});
  EXPECT_EQ(c->known_hubs().size(), 2u);
  EXPECT_EQ(c->known_hubs().path(), dir.file("wallet") + "/known_hubs.yml");
}

}  // namespace
}  // namespace vorn::conf

namespace vorn::conf {
namespace {

TEST_F(ConfigTest, KnownHubsAreReadOnFirstUseOnly) {
  const std::string wallet = dir.file("wallet");
  const std::string hubs = wallet + "/known_hubs.yml";
  std::filesystem::create_directories(wallet);
  write_text(hubs, "h1:50001: [\n");  // damaged
  // Building the Config does not touch the hubs file; it is parsed on the first call to
  // known_hubs.
  auto c = make({{"wallet_dir", wallet}});
  EXPECT_EQ(read_text(hubs), "h1:50001: [\n");  // building the settings does not read it
  // A file that fails to parse yields an empty list and is moved aside to a .damaged copy holding
  // the same text.
  EXPECT_EQ(c->known_hubs().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(hubs));
  EXPECT_EQ(read_text(hubs + ".damaged"), "h1:50001: [\n");
}

TEST_F(ConfigTest, AssignmentsThatWouldStopTheNextStartAreRefused) {
  auto c = with_file("tcp_port: 4445\n");
  // Each value would keep the next start from working: ports outside 0 to 65535, api or
  // streaming_server without a usable port, a header text containing a line break, or text long
  // enough to push the file past kMaxYamlFileBytes.
  const std::vector<std::pair<std::string, json>> refused = {
      {"prometheus_port", 70000},         {"prometheus_port", -1},     {"tcp_port", 65536},
      {"udp_port", -1},                   {"api", "127.0.0.1:99999"},  {"api", "localhost"},
      {"streaming_server", "x"},          {"streaming_server", "h:"},  {"allowed_origin", "a\r\nb: c"},
      {"volume_filter", std::string(kMaxYamlFileBytes + 1024, 'v')},  // the file would be too large to read
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name);
    const json before = c->get(name);
    // Init-captures copy the loop's name and value into the lambda.
    EXPECT_THROW(c->update_config([&, name = name, value = value] { c->set(name, value); }), error::ValueError);
    // A refused assignment leaves both the value in memory and the file unchanged.
    EXPECT_EQ(c->get(name), before);
    EXPECT_EQ(read_text(settings), "tcp_port: 4445\n");
  }
  c->update_config([&] { c->set("prometheus_port", 9100); });
  EXPECT_EQ(c->prometheus_port(), 9100);
}

TEST_F(ConfigTest, AFileMadeReadOnlyIsNotReplaced) {
  auto c = with_file("tcp_port: 4445\n");
  // The file is made read-only (mode 0444), so the save fails with ConfigWriteError.
  ASSERT_EQ(::chmod(settings.c_str(), 0444), 0);
  EXPECT_EQ(message_of([&] { c->update_config([&] { c->set("tcp_port", 4446); }); }),
            "ConfigWriteError: Cannot write configuration file '" + settings + "'.");
  EXPECT_EQ(c->tcp_port(), 4445);
  EXPECT_EQ(read_text(settings), "tcp_port: 4445\n");
  struct stat st {};
  ASSERT_EQ(::stat(settings.c_str(), &st), 0);
  // The file's text and its 0444 mode are both left as they were, and the runtime value returns to
  // 4445.
  EXPECT_EQ(st.st_mode & 0777, 0444u);
}

TEST_F(ConfigTest, ALinkedFileIsWrittenAtItsTarget) {
  const std::string kept = dir.file("elsewhere/kept.yml");
  std::filesystem::create_directories(dir.file("elsewhere"));
  write_text(kept, "tcp_port: 4445\n");
  ::chmod(kept.c_str(), 0640);
  const std::string link = dir.file("settings-link.yml");
  std::filesystem::create_symlink("elsewhere/kept.yml", link);  // relative, as users write them
  auto c = make();
  // The link is relative to its own folder, so the target is found in "elsewhere" next to the
  // link.
  c->set_persisted(link);
  c->update_config([&] { c->set("tcp_port", 4446); });
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(kept), "tcp_port: 4446\n");
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  // The write goes through to the target: the link is kept, and the target keeps its 0640 mode.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing left beside the link or the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("elsewhere")), {}), 1);

  // A dangling link: the target is created.
  std::filesystem::remove(kept);
  // When the target no longer exists, the link is followed anyway and the target is created at the
  // path the link names.
  c->update_config([&] { c->set("tcp_port", 4447); });
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(read_text(kept), "tcp_port: 4447\n");
}

TEST_F(ConfigTest, WhyAFileFailedToParseGoesToStandardErrorBeforeLoggingIsSetUp) {
  // The bracket is never closed, so the parser fails.
  write_text(settings, "tcp_port: [\n");
  auto c = make();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(c->set_persisted(settings), error::ConfigParseError);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The reason is printed to standard error with the file's path and a line number.
  EXPECT_NE(err.find("Failed to parse '" + settings + "': "), std::string::npos) << err;
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
}

TEST_F(ConfigTest, APreparedUpdateIsWrittenByTheCallerAndUndoneAlone) {
  auto c = with_file("udp_port: 1\n");
  // prepare_update applies the assignments in memory and returns the path and the new file
  // content, leaving the caller to write them.
  auto update = c->prepare_update([&] { c->set("tcp_port", 20); });
  ASSERT_TRUE(update.path().has_value());
  EXPECT_EQ(*update.path(), settings);
  EXPECT_EQ(update.content(), "tcp_port: 20\nudp_port: 1\n");
  EXPECT_EQ(read_text(settings), "udp_port: 1\n");  // the caller writes
  EXPECT_EQ(c->tcp_port(), 20);
  c->set("blob_lru_cache_size", 5);  // another change meanwhile
  // undo reverts only what this update changed, so the later blob_lru_cache_size assignment
  // survives.
  c->undo(update);                   // the write failed
  EXPECT_FALSE(c->is_set("tcp_port"));
  EXPECT_EQ(c->blob_lru_cache_size(), 5);
  // An empty update after the undo produces the file's original content.
  EXPECT_EQ(c->prepare_update([] {}).content(), "udp_port: 1\n");

  // A failed change leaves nothing to write and nothing changed.
  EXPECT_THROW(c->prepare_update([&] { c->set("udp_port", -5); }), error::ValueError);
  EXPECT_EQ(c->udp_port(), 1);
}

}  // namespace
}  // namespace vorn::conf
