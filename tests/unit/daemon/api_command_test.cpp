/*
 * Tests for API command metadata: how a command name splits into group and short name, the usage
 * text built from its parameters, how CallArgs binds positional and keyword arguments and reads
 * typed values, and how CommandTable orders commands and exports definitions. The last test checks
 * the service's own table returned by api_commands().
 */
#include "daemon/api_command.h"

#include <gtest/gtest.h>

#include "error/errors.h"

using namespace vorn::daemon;

TEST(ApiCommand, GroupsAndShortNames) {
  struct Case {
    const char* name;
    std::optional<std::string> group;
    const char* short_name;
  };
  // A group comes only from the part before the first underscore, as txo_spend_all shows, yet
  // routing_table_get and ffmpeg_find keep their full names with no group although each contains
  // an underscore.
  for (const auto& c : {Case{"settings_get", "settings", "get"}, Case{"file_list", "file", "list"},
                        Case{"status", std::nullopt, "status"}, Case{"routing_table_get", std::nullopt, "routing_table_get"},
                        Case{"ffmpeg_find", std::nullopt, "ffmpeg_find"}, Case{"txo_spend_all", "txo", "spend_all"}}) {
    ApiCommand command{.name = c.name};
    EXPECT_EQ(command.group(), c.group) << c.name;
    EXPECT_EQ(command.short_name(), c.short_name) << c.name;
  }
}

TEST(ApiCommand, UsageTextFromParameters) {
  ApiCommand c{.name = "claim_thing",
               .description = "Do a thing\nwith details",
               .params = {{.name = "claim_id", .help = "id", .required = true, .positional = true},
                          {.name = "account_id", .help = "account", .positional = true},
                          {.name = "preview", .type = ParamType::Boolean, .help = "dry run", .flag = true},
                          {.name = "tags", .type = ParamType::List, .help = "tags", .list = true},
                          {.name = "page", .type = ParamType::Integer, .help = "page"}}};
  // Required positionals appear in parentheses with a --name= alternative, optional ones in
  // brackets, flags bare and lists with a trailing ellipsis.
  std::string usage = c.usage();
  // Long patterns continue on indented lines; the pattern ends at the blank line.
  EXPECT_NE(usage.find("Usage:\n    claim_thing (<claim_id> | --claim_id=<claim_id>) [<account_id> | "
                       "--account_id=<account_id>]\n        [--preview] [--tags=<tags>...] [--page=<page>]\n\n"
                       "Options:\n"),
            std::string::npos)
      << usage;
  // Option part, then at least two spaces: that tells the usage parser which options take values.
  EXPECT_NE(usage.find("    --preview" + std::string(19, ' ') + "  : (bool) dry run\n"), std::string::npos) << usage;
  EXPECT_NE(usage.find("    --page=<page>" + std::string(15, ' ') + "  : (int) page\n"), std::string::npos) << usage;
  // The description comes first, followed by a blank line and then Usage.
  EXPECT_EQ(usage.rfind("Do a thing\nwith details\n\nUsage:", 0), 0u);
}

TEST(ApiCommand, CallArgsBindingAndTypedReads) {
  std::vector<ApiParam> params = {{.name = "a", .required = true}, {.name = "b", .default_value = 5}, {.name = "c"}};
  // The positional "x" binds to the first parameter, a; c comes as a keyword, and z, matching no
  // parameter, lands in extra().
  CallArgs args(params, json::parse(R"(["x"])"), json::parse(R"({"c": 18446744073709551615, "z": 1})"));
  EXPECT_EQ(args.string("a"), "x");
  EXPECT_EQ(args.integer("b"), 5);
  // has is true only for supplied values, so b reads its default 5 yet reports false.
  EXPECT_FALSE(args.has("b"));
  EXPECT_TRUE(args.has("a"));
  EXPECT_TRUE(args.has("c"));
  EXPECT_THROW(args.integer("c"), vorn::error::ValueError);  // beyond int64: refused, never wrapped
  EXPECT_THROW(args.integer("a"), vorn::error::ValueError);
  EXPECT_EQ(args.extra(), json::parse(R"({"z": 1})"));
  CallArgs floats(params, json::array(), json::parse(R"({"a": 1e300, "b": 2.5})"));
  // Numbers that are not exact integers, 1e300 and 2.5, are refused by integer, while number still
  // reads 2.5.
  EXPECT_THROW(floats.integer("a"), vorn::error::ValueError);
  EXPECT_THROW(floats.integer("b"), vorn::error::ValueError);
  EXPECT_EQ(floats.number("b"), 2.5);
}

TEST(ApiCommand, TableOrderDefinitionsAndDeprecation) {
  CommandTable table;
  table.add_group({"channel", "Channels."});
  // The table refuses a name whose part before the underscore is no added group.
  EXPECT_THROW(table.add(ApiCommand{.name = "nogroup_thing"}), std::logic_error);
  table.add(ApiCommand{.name = "version"});
  table.add(ApiCommand{.name = "stop"});
  table.add(ApiCommand{.name = "channel_create", .description = "Create a channel"});
  table.add(ApiCommand{.name = "channel_new", .replaced_by = "channel_create"});
  std::vector<std::string> order;
  for (auto* c : table.commands_in_cli_order()) order.push_back(c->name);
  // The expected order is not insertion order: version, added first, comes last.
  EXPECT_EQ(order, (std::vector<std::string>{"stop", "channel_create", "channel_new", "version"}));
  json defs = table.api_definitions();
  EXPECT_EQ(defs["groups"], json::parse(R"({"channel": "Channels."})"));
  // A replaced command's definition names its successor under replaced_by.api_method_name.
  EXPECT_EQ(defs["commands"]["channel_new"]["replaced_by"]["api_method_name"], "channel_create");
  // Definitions keyed by full name store the short name and the group separately, with null for an
  // ungrouped command.
  EXPECT_EQ(defs["commands"]["channel_create"]["name"], "create");
  EXPECT_EQ(defs["commands"]["channel_create"]["group"], "channel");
  EXPECT_TRUE(defs["commands"]["stop"]["group"].is_null());
}

TEST(ApiCommand, ServiceTableDeclaresGroupsAndCommands) {
  const auto& table = api_commands();
  // The service table declares exactly 19 groups.
  EXPECT_EQ(table.groups().size(), 19u);
  for (const char* name : {"stop", "version", "status", "settings_get", "settings_set", "settings_clear"})
    EXPECT_NE(table.find(name), nullptr) << name;
}
