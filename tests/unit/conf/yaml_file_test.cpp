/*
 * Exercises the YAML layer. resolve_plain_scalar types unquoted scalars by YAML 1.1 safe-loader
 * rules. parse_yaml handles quoting, tags and structure, and refuses risky input with one
 * ConfigParseError message that names only the file. read_yaml_file enforces a size limit and
 * refuses non-regular files. to_yaml writes sorted block output that must parse back equal, and
 * write_file_atomically replaces a file in place. The alias cases bound both how many nodes and
 * how many bytes an expansion may produce.
 */
#include "conf/yaml_file.h"

#include <sys/stat.h>

#include <cmath>

#include <gtest/gtest.h>

#include "error/errors.h"
#include "test_support.h"

namespace vorn::conf {
namespace {

using json = nlohmann::json;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(YamlScalars, PlainScalarsResolveLikeAYaml11SafeLoader) {
  // Only the listed spellings are keywords, so "y" and "nULL" stay text. "017" is octal 15 but
  // "08" is text. "1e3" and "1.0e3" are text because a YAML 1.1 float needs a dot and a signed
  // exponent. One past INT64_MAX stays text.
  const std::vector<std::pair<std::string, json>> cases = {
      {"", nullptr},        {"~", nullptr},          {"null", nullptr},       {"NULL", nullptr},
      {"yes", true},        {"On", true},            {"TRUE", true},          {"no", false},
      {"off", false},       {"False", false},        {"y", "y"},              {"nULL", "nULL"},
      {"0", 0},             {"-17", -17},            {"+5", 5},               {"1_000", 1000},
      {"0x1F", 31},         {"0b101", 5},            {"017", 15},             {"08", "08"},
      {"30.0", 30.0},       {"-1.5", -1.5},          {"1.", 1.0},             {".5", 0.5},
      {"1.0e+3", 1000.0},   {"1e3", "1e3"},          {"1.0e3", "1.0e3"},      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", "9223372036854775808"}, {"-9223372036854775808", INT64_MIN},
      {"host:50001", "host:50001"},                   {"0.0.0.0", "0.0.0.0"},  {"USD", "USD"},
  };
  for (const auto& [text, expected] : cases) {
    json got = resolve_plain_scalar(text);
    EXPECT_EQ(got, expected) << "'" << text << "'";
    // Comparing types too keeps 30.0 a float and 0 an integer.
    EXPECT_EQ(got.type(), expected.type()) << "'" << text << "'";
  }
  // Special floats are checked with isinf and isnan, since NaN never equals itself.
  EXPECT_TRUE(std::isinf(resolve_plain_scalar("-.inf").get<double>()));
  EXPECT_TRUE(std::isnan(resolve_plain_scalar(".nan").get<double>()));
}

TEST(YamlParse, QuotingTagsAndStructure) {
  json doc = parse_yaml(
      "a: '5'\n"
      "b: \"yes\"\n"
      "c: 5\n"
      "d: !!str 6\n"
      "e: !!float 7\n"
      "f:\n"
      "g: |\n  block\n"
      "h: [1, two]\n"
      "i: {x: 1}\n",
      "t.yml");
  // Quoted scalars stay text. The !!str tag makes 6 text, !!float makes 7 a float, an empty value
  // is null, and a literal block keeps its final newline.
  EXPECT_EQ(doc["a"], "5");
  EXPECT_EQ(doc["b"], "yes");
  EXPECT_EQ(doc["c"], 5);
  EXPECT_EQ(doc["d"], "6");
  EXPECT_TRUE(doc["e"].is_number_float());
  EXPECT_TRUE(doc["f"].is_null());
  EXPECT_EQ(doc["g"], "block\n");
  EXPECT_EQ(doc["h"], (json{1, "two"}));
  EXPECT_EQ(doc["i"], (json{{"x", 1}}));
  // Mappings keep file order.
  auto ordered = parse_yaml("z: 1\na: 2\n", "t.yml");
  EXPECT_EQ(ordered.begin().key(), "z");
  // An empty document gives null, not an empty mapping.
  EXPECT_TRUE(parse_yaml("", "t.yml").is_null());
}

TEST(YamlParse, FailuresNameTheFile) {
  const std::vector<std::string> bad = {
      "a: [1, 2\n",                 // unterminated flow sequence
      "a: !!python/object x\n",     // no arbitrary tags
      "a: !!int abc\n",             // a tag that does not fit its text
      "--- 1\n--- 2\n",             // more than one document
      "? [1, 2]\n: x\n",            // a key that is not a scalar
      std::string(100, '[') + std::string(100, ']') + "\n",  // nested too deeply
      "\"h:1\xa9\": {}\n",        // not UTF-8: could never be written back
      ",s1\":\n  cmunt",              // once sent a YAML library into an endless allocation loop
  };
  for (const auto& text : bad) {
    try {
      parse_yaml(text, "/tmp/x.yml");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const error::ConfigParseError& e) {
      // Every failure gives the same message, holding only the path it was given and nothing about
      // the cause.
      EXPECT_EQ(e.message(), "Failed to parse the configuration file '/tmp/x.yml'.");
    }
  }
}

TEST(YamlParse, AliasExpansionIsBounded) {
  // Each level doubles the tree: 2^30 nodes when fully expanded.
  std::string text = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 30; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  }
  // The text is only a few kilobytes, so what gets refused is the expansion, not the input size.
  EXPECT_THROW(parse_yaml(text, "x.yml"), error::ConfigParseError);
}

TEST(YamlParse, AliasesSpendTheBytesOfWhatTheyRepeat) {
  // Few nodes, but each alias repeats 64 KiB: 1000 of them would expand to 64 MiB.
  const std::string big(64 * 1024, 'x');
  std::string text = "a: &a " + big + "\nb:\n";
  for (int i = 0; i < 1000; ++i) text += "  - *a\n";
  EXPECT_THROW(parse_yaml(text, "x.yml"), error::ConfigParseError);
  // The same scalar repeated a few times is fine.
  text = "a: &a " + big + "\nb: [*a, *a, *a]\n";
  // Three repeats, 192 KiB in all, stay within the budget and come back as full copies.
  EXPECT_EQ(json(parse_yaml(text, "x.yml"))["b"], json::array({big, big, big}));
  // A mapping is repeated whole, keys and values.
  text = "m: &m {" + big.substr(0, 1000) + ": " + big + "}\nb:\n";
  for (int i = 0; i < 1000; ++i) text += "  - *m\n";
  EXPECT_THROW(parse_yaml(text, "x.yml"), error::ConfigParseError);
}

TEST(YamlParse, ManyKeysInFileOrderAndARepeatedKeyKeepsItsPlace) {
  std::string text;
  // Keys run from k19999 down to k0 with values 0 upward, and the extra line gives k19999 a new
  // value.
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(19999 - i) + ": " + std::to_string(i) + "\n";
  text += "k19999: last\n";
  auto doc = parse_yaml(text, "x.yml");
  ASSERT_EQ(doc.size(), 20000u);
  // The repeated key takes the new value but keeps its first position.
  EXPECT_EQ(doc.begin().key(), "k19999");
  EXPECT_EQ(doc.begin().value(), "last");
  EXPECT_EQ(doc["k0"], 19999);
  EXPECT_EQ((--doc.end()).key(), "k0");
}

TEST(YamlFile, ReadBoundsAndErrors) {
  TempDir dir;
  EXPECT_FALSE(read_yaml_file(dir.file("missing.yml")).has_value());
  // A missing file gives no value, while a folder is a read error rather than a parse error.
  EXPECT_THROW(read_yaml_file(dir.path().string()), error::ConfigReadError);  // a folder

  const std::string big = dir.file("big.yml");
  {
    // Each line is 1024 bytes, and the loop stops at the first size above kMaxYamlFileBytes, so
    // the file is just over the limit.
    std::string line = "# " + std::string(1022, 'x') + "\n";
    std::string content;
    while (content.size() <= kMaxYamlFileBytes) content += line;
    write_text(big, content);
  }
  EXPECT_THROW(read_yaml_file(big), error::ConfigParseError);

  // A FIFO is refused at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo(dir.file("fifo.yml").c_str(), 0600), 0);
  EXPECT_THROW(read_yaml_file(dir.file("fifo.yml")), error::ConfigReadError);

  write_text(dir.file("ok.yml"), "tcp_port: 4445\n");
  auto ok = read_yaml_file(dir.file("ok.yml"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["tcp_port"], 4445);
}

TEST(YamlWrite, BlockStyleSortedAndReadsBackUnchanged) {
  // The keys are given unsorted, and to_yaml must sort them. 1e20 is written as "1.0e+20" because
  // "1e20" would read back as text, and 30.0 keeps ".0" so it stays a float.
  json doc = {
      {"tcp_port", 4445},
      {"max_key_fee", {{"currency", "USD"}, {"amount", 50.0}}},
      {"reflector_servers", {"reflector.vornnet.io:5566", "b:1"}},
      {"download_timeout", 30.0},
      {"big", 1e20},
      {"use_upnp", false},
      {"jurisdiction", nullptr},
      {"empty_list", json::array()},
      {"empty_map", json::object()},
      {"nested", {{"k", {json::array({1, 2}), {{"x", "y"}}}}}},
  };
  // Each item of a nested list is a lone "-" line, with its content indented below it.
  const std::string text = to_yaml(doc);
  EXPECT_EQ(text,
            "big: 1.0e+20\n"
            "download_timeout: 30.0\n"
            "empty_list: []\n"
            "empty_map: {}\n"
            "jurisdiction: null\n"
            "max_key_fee:\n"
            "  amount: 50.0\n"
            "  currency: USD\n"
            "nested:\n"
            "  k:\n"
            "    -\n"
            "      - 1\n"
            "      - 2\n"
            "    -\n"
            "      x: y\n"
            "reflector_servers:\n"
            "  - reflector.vornnet.io:5566\n"
            "  - b:1\n"
            "tcp_port: 4445\n"
            "use_upnp: false\n");
  json back = parse_yaml(text, "t.yml");
  EXPECT_EQ(back, doc);
  EXPECT_TRUE(back["download_timeout"].is_number_float());

  // Keys too long for "key:" (a hub name is whatever a server announced) take the "? key" form.
  json long_keys = {{std::string(2000, 'h') + ":1", {{"country", "US"}}}, {"x\t" + std::string(1200, 'y'), 1}};
  EXPECT_EQ(json(parse_yaml(to_yaml(long_keys), "t.yml")), long_keys);
}

TEST(YamlWrite, TextsThatLookLikeOtherValuesAreQuoted) {
  // Each of these would read back as something else unquoted: keywords, numbers, YAML indicators,
  // leading or trailing spaces, escapes, control characters and non-ASCII text.
  const std::vector<std::string> texts = {
      "yes", "null", "", "~", "5", "0.0", "017", "-crf 24", "a: b", "a #b", "trailing ", " leading", "[x]",
      "{x}", "*alias", "&anchor", "!tag", "'q'", "\"dq\"", "back\\slash", "tab\there", "line\nbreak",
      "\x01\x7f", "caf\xc3\xa9", "sep\xe2\x80\xa8", "key:", "?", "-", "#c", "%x", "@x", "`x",
      R"x(-vf "scale=if(gte(iw\,ih)\,min(1920\,iw)\,-2)" -maxrate 5500K)x",
  };
  json doc = json::object();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    doc["k" + std::to_string(100 + i)] = texts[i];
    // Each text is also used as a key, with its index as value, so key quoting is covered too.
    doc[texts[i]] = static_cast<int>(i);  // as keys too
  }
  json back = parse_yaml(to_yaml(doc), "t.yml");
  EXPECT_EQ(back, doc) << to_yaml(doc);
  // Text the writer cannot encode is refused with ValueError instead of producing a file that
  // parse_yaml would reject.
  EXPECT_THROW(to_yaml(json{{"bad", "\xff"}}), error::ValueError);
}

TEST(YamlWrite, AtomicReplacement) {
  TempDir dir;
  const std::string path = dir.file("settings.yml");
  write_text(path, "old\n");
  ::chmod(path.c_str(), 0600);
  write_file_atomically(path, "new\n");
  EXPECT_EQ(read_text(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // permissions kept
  // No temporary file left behind.
  std::size_t files = 0;
  // A leftover temporary file would make the count 2.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 1u);

  // A folder that cannot hold the file: the failure is reported and names the file.
  write_text(dir.file("plain"), "");
  const std::string impossible = dir.file("plain") + "/settings.yml";
  try {
    write_file_atomically(impossible, "x");
    ADD_FAILURE() << "write succeeded";
  } catch (const error::ConfigWriteError& e) {
    EXPECT_EQ(e.message(), "Cannot write configuration file '" + impossible + "'.");
  }
}

}  // namespace
}  // namespace vorn::conf
