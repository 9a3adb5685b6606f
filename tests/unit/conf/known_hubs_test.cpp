/*
 * Exercises KnownHubsList, an ordered list of "host:port" hubs where each hub carries a JSON
 * object of details. Hubs enter through set and add_hubs, and malformed text is refused. filter
 * selects hubs by their details. save writes YAML sorted by key, and a new list built on the same
 * path reads it back. A file that does not hold a mapping of hubs is renamed with kSetAsideSuffix,
 * and the list starts empty. A list built without a path never reads or writes a file.
 */
#include "conf/known_hubs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "test_support.h"

namespace vorn::conf {
namespace {

using json = nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

// Turns each entry's (host, port) pair back into "host:port", so order checks compare plain
// strings and ignore details.
std::vector<std::string> hub_texts(const std::vector<KnownHubsList::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& [hub, details] : entries) out.push_back(hub.first + ":" + std::to_string(hub.second));
  return out;
}

TEST(KnownHubs, SetAndAddHubs) {
  KnownHubsList hubs;
  EXPECT_FALSE(hubs);
  // set returns the hub text only when it adds a new entry; a repeat or a refused text gives
  // nullopt.
  EXPECT_EQ(hubs.set("h:1", json::object()), "h:1");
  EXPECT_EQ(hubs.set("h:1", json{{"country", "US"}}), std::nullopt);
  EXPECT_EQ(hubs.items().front().second, json::object());  // a known hub keeps its details
  // These texts have no colon, two colons, a port that is not a number, an empty port, or a port
  // outside 0 to 65535.
  for (const char* bad : {"bad", "a:b:c", "h:x", "h:", "h:70000", "h:-1"}) {
    EXPECT_EQ(hubs.set(bad, json::object()), std::nullopt) << bad;
  }
  EXPECT_TRUE(hubs);
  EXPECT_EQ(hubs.size(), 1u);

  KnownHubsList fresh;
  // add_hubs reports whether anything was added: the first call adds "h:1" and skips "bad", and
  // the second adds nothing.
  EXPECT_TRUE(fresh.add_hubs({"h:1", "bad"}));
  EXPECT_EQ(fresh.size(), 1u);
  EXPECT_FALSE(fresh.add_hubs({"h:1", "bad"}));
  EXPECT_TRUE(fresh.contains({"h", 1}));
  ASSERT_NE(fresh.details({"h", 1}), nullptr);
  (*fresh.details({"h", 1}))["country"] = "CA";
  EXPECT_EQ(fresh.serialized(), (json{{"h:1", {{"country", "CA"}}}}));
  EXPECT_EQ(fresh.details({"h", 2}), nullptr);
}

TEST(KnownHubs, FilterKeepsInsertionOrder) {
  KnownHubsList hubs;
  hubs.set("z:1", {{"country", "US"}});
  hubs.set("a:1", {{"country", "CA"}});
  hubs.set("m:1", json::object());
  hubs.set("b:1", {{"country", nullptr}});
  EXPECT_EQ(hub_texts(hubs.filter()), (std::vector<std::string>{"z:1", "a:1", "m:1", "b:1"}));
  // With false, only hubs whose details match are kept; with true, "m:1" without the key and "b:1"
  // with null also pass, so only "a:1" is dropped.
  EXPECT_EQ(hub_texts(hubs.filter(false, {{"country", "US"}})), (std::vector<std::string>{"z:1"}));
  EXPECT_EQ(hub_texts(hubs.filter(true, {{"country", "US"}})), (std::vector<std::string>{"z:1", "m:1", "b:1"}));
  // A "region" condition that no hub carries still leaves "z:1" in the result.
  EXPECT_EQ(hub_texts(hubs.filter(false, {{"country", "US"}, {"region", "x"}})), (std::vector<std::string>{"z:1"}));
  EXPECT_TRUE(hubs.filter(false, {{"country", "FR"}}).empty());
}

TEST(KnownHubs, SaveAndLoad) {
  TempDir dir;
  const std::string path = dir.file("known_hubs.yml");
  KnownHubsList hubs(path);
  EXPECT_FALSE(hubs.exists());
  EXPECT_FALSE(hubs);
  hubs.set("spv2.vornnet.io:50001", {{"country", "US"}});
  hubs.set("127.0.0.1:50001", json::object());
  hubs.save();
  EXPECT_TRUE(hubs.exists());
  // The written text is sorted by key, not by insertion order, and empty details are written as
  // "{}".
  EXPECT_EQ(read_text(path),
            "127.0.0.1:50001: {}\n"
            "spv2.vornnet.io:50001:\n"
            "  country: US\n");

  KnownHubsList loaded(path);
  EXPECT_EQ(loaded.serialized(), hubs.serialized());

  // Details that are not a map are read as empty details.
  write_text(path, "h:1:\nh:2: text\n");
  KnownHubsList odd(path);
  EXPECT_EQ(odd.serialized(), (json{{"h:1", json::object()}, {"h:2", json::object()}}));

  write_text(path, "- h:1\n");
  // load called on an existing list throws for a file that is not a mapping, while the constructor
  // below sets such a file aside.
  EXPECT_THROW(odd.load(), error::ConfigParseError);
}

TEST(KnownHubs, ADamagedFileIsSetAsideAndTheListStartsEmpty) {
  TempDir dir;
  const std::string path = dir.file("known_hubs.yml");
  const std::string aside = path + std::string(KnownHubsList::kSetAsideSuffix);
  // A sequence instead of a mapping, an unterminated flow sequence, and a trailing byte the YAML
  // reader refuses.
  for (const std::string damaged : {"- h:1\n", "h:1: [\n", "h:1: {}\n\xff\n"}) {
    SCOPED_TRACE(damaged);
    write_text(path, damaged);
    KnownHubsList hubs(path);
    EXPECT_EQ(hubs.size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(read_text(aside), damaged);  // kept for whoever wants to look
    hubs.set("h:2", json::object());
    hubs.save();
    // After the set-aside, save creates a new file at the original path, and it reads back with
    // one hub.
    EXPECT_EQ(KnownHubsList(path).size(), 1u);
  }
  // A FIFO is no file to read: refused at once, not waited on.
  std::filesystem::remove(path);
  // The file is replaced by a named pipe, which the constructor must not block on.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  KnownHubsList from_fifo(path);
  EXPECT_EQ(from_fifo.size(), 0u);
  // The pipe itself is what gets renamed to the set-aside name.
  EXPECT_TRUE(std::filesystem::is_fifo(aside));
}

TEST(KnownHubs, WithoutAFileNothingIsReadOrWritten) {
  KnownHubsList hubs;
  // With an empty path, save and load do nothing, and the hubs held in memory stay.
  EXPECT_EQ(hubs.path(), "");
  EXPECT_FALSE(hubs.exists());
  hubs.set("h:1", json::object());
  EXPECT_NO_THROW(hubs.save());
  EXPECT_NO_THROW(hubs.load());
  EXPECT_EQ(hubs.size(), 1u);
}

}  // namespace
}  // namespace vorn::conf
