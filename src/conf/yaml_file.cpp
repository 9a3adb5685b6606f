/*
 * Reads the settings file from YAML into an ordered JSON tree and writes a JSON value back as
 * YAML. On the reading side, read_yaml_file opens and size-checks a regular file, and parse_yaml
 * rejects bytes that are not UTF-8. load then feeds libyaml's events to TreeBuilder, which builds
 * the tree without recursion and charges every node and every alias expansion against node and
 * byte budgets. Scalars get their type through resolve_plain_scalar or an explicit core tag, and
 * any failure is reported through report_file_problem before ConfigParseError is thrown. On the
 * writing side, to_yaml emits block mappings and sequences, quoting any text that would not read
 * back as the same text. write_file_atomically follows symbolic links and refuses read-only files
 * before handing the write on.
 */
#include "conf/yaml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <map>
#include <unordered_map>
#include <optional>
#include <vector>

#include <yaml.h>

#include "conf/scalars.h"
#include "error/errors.h"
#include "utils/atomic_file.h"
#include "utils/log.h"

namespace vorn::conf {
namespace {

using json = nlohmann::json;

// Bounds the stack of open collections while reading, and also the written nesting through the
// indent / 2 check in emit_value.
constexpr int kMaxDepth = 64;
// Aliases let a small file stand for a huge tree; no settings file needs more nodes than this.
constexpr std::size_t kMaxNodes = 1'000'000;

// libyaml hands explicit "!!" tags to convert_scalar already expanded to these full forms.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";
constexpr std::string_view kTagInt = "tag:yaml.org,2002:int";
constexpr std::string_view kTagFloat = "tag:yaml.org,2002:float";
constexpr std::string_view kTagBool = "tag:yaml.org,2002:bool";
constexpr std::string_view kTagNull = "tag:yaml.org,2002:null";

// Empty text passes because nothing is outside the allowed set, so callers that care must test
// emptiness themselves.
bool all_of_chars(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

// Reads a YAML 1.1 style integer: an optional sign, then a 0b binary, 0x hex, leading-0 octal or
// decimal body, with underscores allowed among the digits. For example, "-0x_ff" gives base 16 and
// digits "_ff", which clean to "ff", so the magnitude is 255 and the result is -255. nullopt sends
// the caller on to try a float and then text.
std::optional<std::int64_t> resolve_int(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign with nothing after it is not a number.
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits;
  if (s.starts_with("0b")) {
    base = 2;
    digits = s.substr(2);
    if (!all_of_chars(digits, "01_")) return std::nullopt;
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
    if (!all_of_chars(digits, "0123456789abcdefABCDEF_")) return std::nullopt;
  } else if (s == "0") {
    return 0;
  } else if (s[0] == '0') {
    base = 8;
    digits = s.substr(1);
    if (!all_of_chars(digits, "01234567_")) return std::nullopt;
  } else if (s[0] >= '1' && s[0] <= '9') {
    digits = s;
    if (!all_of_chars(digits, "0123456789_")) return std::nullopt;
  } else {
    return std::nullopt;
  }
  const std::string d = without_underscores(digits);
  // Catches prefixes with no real digits, such as "0x" or "0b_", which stay text.
  if (d.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The magnitude is parsed unsigned so that the negative limit fits before the sign is applied.
  auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), magnitude, base);
  if (ec != std::errc{} || end != d.data() + d.size()) return std::nullopt;  // too large: stays text
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one. "-9223372036854775808" has
  // magnitude kMax + 1 and maps straight to min(), because negating it as int64 would overflow.
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Reads a YAML 1.1 style float: signed .inf forms, unsigned .nan forms, or digits that must
// contain a point, with an optional signed exponent. For example, "1_000.5e+3" splits into whole
// "1_000", fraction "5" and exponent "+3", which become "1000.5e+3" and then 1000500.0. "1e5" has
// no point and stays text.
std::optional<double> resolve_float(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // This compares s rather than body, so a signed NaN such as "-.nan" is not a float.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();

  // [0-9][0-9_]*\.[0-9_]*  or  \.[0-9_]+ ; then optionally [eE][-+][0-9]+
  std::size_t dot = body.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view whole = body.substr(0, dot);
  std::string_view rest = body.substr(dot + 1);
  std::string_view fraction = rest;
  std::string_view exponent;
  if (auto e = rest.find_first_of("eE"); e != std::string_view::npos) {
    fraction = rest.substr(0, e);
    exponent = rest.substr(e + 1);
    // The exponent needs a sign and at least one digit, so "1.5e3" stays text.
    if (exponent.size() < 2 || (exponent[0] != '+' && exponent[0] != '-') ||
        !all_of_chars(exponent.substr(1), "0123456789")) {
      return std::nullopt;
    }
  }
  if (!all_of_chars(whole, "0123456789_") || !all_of_chars(fraction, "0123456789_")) return std::nullopt;
  // ".5" is accepted, but "." alone, "._5" and a whole part that starts with '_' are refused.
  if (whole.empty()) {
    if (fraction.empty() || fraction[0] == '_') return std::nullopt;
  } else if (whole[0] == '_') {
    return std::nullopt;
  }
  // Empty parts are filled in so that from_chars gets complete text: ".5" becomes "0.5" and "1."
  // becomes "1.0".
  std::string number = without_underscores(whole);
  if (number.empty()) number = "0";
  number += '.';
  std::string frac = without_underscores(fraction);
  number += frac.empty() ? "0" : frac;
  if (!exponent.empty()) {
    number += 'e';
    number += exponent;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // When the exponent is the cause, its sign chooses the result: "1.0e+999" gives infinity and
  // "1.0e-999" gives 0.0.
  if (ec == std::errc::result_out_of_range) {
    const bool huge = !exponent.empty() && exponent[0] == '+';
    value = huge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc{} || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Internal failure text, caught only in parse_yaml, where it becomes a logged message and a
// ConfigParseError.
struct ParseFailure {
  std::string detail;
};

using ojson = nlohmann::ordered_json;

// Frees libyaml's parser and events however parsing ends.
struct Parser {
  // Initialises the parser on construction and deletes it in the destructor, so it is freed on
  // every exit from load, including a throw.
  Parser() {
    if (!yaml_parser_initialize(&parser)) throw ParseFailure{"out of memory"};
  }
  ~Parser() { yaml_parser_delete(&parser); }
  yaml_parser_t parser;
};
// taken is set only after libyaml has filled the event, so only filled events are deleted.
struct Event {
  ~Event() {
    if (taken) yaml_event_delete(&event);
  }
  yaml_event_t event;
  bool taken = false;
};

std::string_view text_of(const yaml_char_t* text, std::size_t length) {
  return {reinterpret_cast<const char*>(text), length};
}

// Untagged plain scalars are typed by resolve_plain_scalar, while "!" and !!str keep the text. Any
// other core tag is accepted only when the text already resolves to that type, except that !!float
// also takes integer text: "!!float 3" gives 3.0. "!!int abc" and every custom tag throw.
ojson convert_scalar(const yaml_event_t& event) {
  const auto& scalar = event.data.scalar;
  std::string text(text_of(scalar.value, scalar.length));
  std::string tag = scalar.tag ? std::string(reinterpret_cast<const char*>(scalar.tag)) : std::string();
  if (tag.empty()) {
    if (scalar.style == YAML_PLAIN_SCALAR_STYLE) return resolve_plain_scalar(text);
    return text;  // quoted, literal and folded scalars are always text
  }
  if (tag == "!" || tag == kTagStr) return text;
  ojson resolved = resolve_plain_scalar(text);
  if (tag == kTagInt && resolved.is_number_integer()) return resolved;
  if (tag == kTagFloat && resolved.is_number()) return resolved.get<double>();
  if (tag == kTagBool && resolved.is_boolean()) return resolved;
  if (tag == kTagNull && resolved.is_null()) return resolved;
  throw ParseFailure{"unsupported or mismatched tag " + tag + " on '" + text.substr(0, 80) + "'"};
}

// What a node costs once expanded; an alias costs all of its target again.
struct Cost {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
  Cost& operator+=(const Cost& other) {
    nodes += other.nodes;
    bytes += other.bytes;
    return *this;
  }
};
// Fixed charge for each node, so that empty scalars and collections still use up the byte budget.
constexpr std::size_t kNodeBytes = 8;

// Builds the value of a YAML stream from libyaml's events, without recursion: a stack of
// open sequences and mappings, bounded in depth, and budgets of nodes and of bytes (scalar text
// plus a little a node) that every node and every alias expansion spend.
class TreeBuilder {
 public:
  // The cost is spent before conversion. A key keeps its raw text, so a key written 1 stays "1"
  // rather than an integer, and "~: x" gets the key "".
  void scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    std::string raw(text_of(s.value, s.length));
    const Cost cost{1, s.length + kNodeBytes};
    spend(cost);
    ojson value = convert_scalar(event);
    // A key is the scalar's text as written; an empty or null key is the empty text.
    std::string key = value.is_null() ? std::string() : raw;
    add(std::move(value), anchor_of(s.anchor), cost, &key);
  }

  // An alias spends its target's whole cost again, including everything nested in it. A chain of
  // anchors that each alias the one before therefore doubles the charge at every step and soon
  // runs out of budget.
  void alias(const yaml_event_t& event) {
    std::string name(reinterpret_cast<const char*>(event.data.alias.anchor));
    auto it = anchors_.find(name);
    if (it == anchors_.end()) throw ParseFailure{"unknown alias " + name.substr(0, 80)};
    const Anchored& target = it->second;
    spend(target.cost);
    std::string key = target.value.is_string() ? target.value.get<std::string>() : std::string();
    // The copy is added with no anchor, so an alias never re-registers a name. Used as a key, an
    // aliased scalar gives its text only when it resolved to text, and the empty text otherwise.
    add(target.value, std::nullopt, target.cost, target.scalar ? &key : nullptr);
  }

  // The depth check happens before the push, and the collection itself costs one node.
  void open(bool mapping, const yaml_char_t* anchor) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) throw ParseFailure{"nested too deeply"};
    const Cost cost{1, kNodeBytes};
    spend(cost);
    stack_.push_back(Open{mapping ? ojson::object() : ojson::array(), mapping, std::nullopt, {}, anchor_of(anchor), cost});
  }

  // Relies on libyaml pairing every end event with a start event. The finished collection's
  // accumulated cost flows into its parent, or into its anchor entry.
  void close() {
    Open done = std::move(stack_.back());
    stack_.pop_back();
    add(std::move(done.value), std::move(done.anchor), done.cost, nullptr);
  }

  // A stream with no document never sets root_, so it yields null.
  void document_started() {
    if (++documents_ > 1) throw ParseFailure{"more than one document"};
  }

  // Moves root_ out, so it holds a value only for the first call.
  ojson result() { return std::move(root_); }

 private:
  struct Open {
    ojson value;
    bool mapping;
    // Set by a key node and cleared by the value node that follows it, so a mapping's children
    // alternate between key and value.
    std::optional<std::string> pending_key;
    // Where each key of a mapping sits, so that adding one is no search through the others.
    std::unordered_map<std::string, std::size_t> keys;
    std::optional<std::string> anchor;
    Cost cost;  // of the node with everything in it so far
  };
  struct Anchored {
    ojson value;
    Cost cost;
    bool scalar;
  };

  static std::optional<std::string> anchor_of(const yaml_char_t* anchor) {
    if (!anchor) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(anchor));
  }

  // Both limits are checked before anything is subtracted, so the remaining counts never wrap.
  void spend(const Cost& cost) {
    if (cost.nodes > nodes_left_) throw ParseFailure{"too many nodes once aliases are expanded"};
    if (cost.bytes > bytes_left_) throw ParseFailure{"too large once aliases are expanded"};
    nodes_left_ -= cost.nodes;
    bytes_left_ -= cost.bytes;
  }

  // key: the text this node would have as a mapping key; null when it is not a scalar. The
  // node's cost has been spent already; it is added to its parent's.
  void add(ojson value, std::optional<std::string> anchor, const Cost& cost, const std::string* key) {
    // The anchor stores a copy of the value together with the full subtree cost. A name defined
    // again replaces the earlier entry.
    if (anchor) anchors_[*anchor] = Anchored{value, cost, key != nullptr};
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Open& parent = stack_.back();
    parent.cost += cost;
    if (!parent.mapping) {
      parent.value.push_back(std::move(value));
    } else if (!parent.pending_key) {
      // Sequences and mappings are refused as mapping keys.
      if (!key) throw ParseFailure{"a mapping key is not a scalar"};
      parent.pending_key = *key;
    } else {
      // A repeated key keeps its first place and takes the last value.
      auto& members = parent.value.get_ref<ojson::object_t&>();
      // The index in keys points into the ordered members. For example, "a: 1, b: 2, a: 3" gives
      // {a: 3, b: 2} in the order a, b.
      if (auto it = parent.keys.find(*parent.pending_key); it != parent.keys.end()) {
        (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
      } else {
        parent.keys.emplace(*parent.pending_key, members.size());
        members.emplace_back(std::move(*parent.pending_key), std::move(value));
      }
      parent.pending_key.reset();
    }
  }

  std::vector<Open> stack_;
  std::map<std::string, Anchored> anchors_;
  std::size_t nodes_left_ = kMaxNodes;
  std::size_t bytes_left_ = kMaxYamlExpandedBytes;
  int documents_ = 0;
  ojson root_;
};

ojson load(std::string_view text) {
  Parser p;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  TreeBuilder builder;
  for (;;) {
    Event e;
    // problem_mark.line counts from 0, so one is added for the message.
    if (!yaml_parser_parse(&p.parser, &e.event)) {
      std::string problem = p.parser.problem ? p.parser.problem : "malformed YAML";
      throw ParseFailure{problem + " at line " + std::to_string(p.parser.problem_mark.line + 1)};
    }
    // Marked only after a successful parse, so the destructor frees this event on each loop, even
    // when the builder throws.
    e.taken = true;
    switch (e.event.type) {
      case YAML_STREAM_END_EVENT: return builder.result();
      case YAML_DOCUMENT_START_EVENT: builder.document_started(); break;
      case YAML_SCALAR_EVENT: builder.scalar(e.event); break;
      case YAML_ALIAS_EVENT: builder.alias(e.event); break;
      case YAML_SEQUENCE_START_EVENT: builder.open(false, e.event.data.sequence_start.anchor); break;
      case YAML_MAPPING_START_EVENT: builder.open(true, e.event.data.mapping_start.anchor); break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: builder.close(); break;
      default: break;  // stream start, document end
    }
  }
}


// ---- writing

// Decodes one UTF-8 sequence at text[i]; 0 length when invalid.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  // The caller must ensure i < text.size(). Bytes that lead nowhere, truncated sequences and bad
  // continuation bytes all give length 0.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return {0, 0};
  }
  if (i + len > text.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // kMin is indexed by length and refuses overlong forms: "\xC0\x80" decodes to 0, which is below
  // 0x80, so it is invalid. Surrogates and values above U+10FFFF are refused too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// Text is written unquoted only when it uses a narrow set of characters, starts with no indicator
// and contains no ": ". It must also read back as text: "yes", "12" and "~" resolve to something
// else and so get quoted. Empty text is always quoted.
bool plain_safe(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ' || s.back() == ':') return false;
  if (s.front() == '-' || s.front() == ':' || s.front() == '?') return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view(" _-./~:+=()$").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  if (s.find(": ") != std::string_view::npos) return false;
  return resolve_plain_scalar(s).is_string();
}

// Writes the digits from the most significant down: value 0x1B with prefix 'x' and 2 digits gives
// "\x1b".
void append_hex_escape(std::string& out, char prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '\\';
  out += prefix;
  for (int k = digits - 1; k >= 0; --k) out += kHex[(value >> (4 * k)) & 0xF];
}

void append_string(std::string& out, std::string_view s) {
  if (plain_safe(s)) {
    out += s;
    return;
  }
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto [cp, len] = decode_utf8(s, i);
    // Only texts that need quoting are decoded, but each of them is checked in full.
    if (len == 0) throw error::ValueError("Cannot write a setting text that is not valid UTF-8.");
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // C0 controls other than the named escapes, and DEL, become \xNN: a bell character becomes
        // "\x07".
        if (cp < 0x20 || cp == 0x7F) {
          append_hex_escape(out, 'x', cp, 2);
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE ||
                   cp == 0xFFFF) {
          append_hex_escape(out, 'u', cp, 4);  // line breaks and non-printables in YAML's eyes
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

// Non-empty collections never reach this point, because emit_value opens them on their own lines,
// so only empty ones are written inline as [] or {}.
void append_scalar(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null: out += "null"; break;
    case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case json::value_t::number_float: out += format_double(v.get<double>()); break;
    case json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case json::value_t::array: out += "[]"; break;
    case json::value_t::object: out += "{}"; break;
    default: out += "null"; break;
  }
}

void emit_mapping(const json& map, int indent, std::string& out);
void emit_sequence(const json& seq, int indent, std::string& out);

// The value after "key:" or "-" on the current line.
void emit_value(const json& v, int indent, std::string& out) {
  // The indent grows by 2 at each level, so indent / 2 is the nesting depth.
  if (indent / 2 > kMaxDepth) throw error::ValueError("Setting value is nested too deeply to be written.");
  if (v.is_object() && !v.empty()) {
    out += '\n';
    emit_mapping(v, indent, out);
  } else if (v.is_array() && !v.empty()) {
    out += '\n';
    emit_sequence(v, indent, out);
  } else {
    out += ' ';
    append_scalar(out, v);
    out += '\n';
  }
}

// YAML allows at most 1024 characters in a key written as "key:"; longer ones take the
// explicit "? key" form.
constexpr std::size_t kMaxImplicitKeyLength = 1000;

void emit_mapping(const json& map, int indent, std::string& out) {
  for (const auto& [key, value] : map.items()) {  // json objects iterate in ascending key order
    out.append(static_cast<std::size_t>(indent), ' ');
    std::string written;
    append_string(written, key);
    // The length is measured on the quoted and escaped form, because that form is what appears
    // before the ':'.
    if (written.size() > kMaxImplicitKeyLength) {
      out += "? ";
      out += written;
      out += '\n';
      out.append(static_cast<std::size_t>(indent), ' ');
    } else {
      out += written;
    }
    out += ':';
    emit_value(value, indent + 2, out);
  }
}

void emit_sequence(const json& seq, int indent, std::string& out) {
  for (const auto& item : seq) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += '-';
    emit_value(item, indent + 2, out);
  }
}

// "a/b" gives "a", "/x" gives "/", and "x" gives ".".
std::string parent_dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Closes the descriptor when it leaves scope unless release() has handed it off.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

// Tries the cases in a fixed order: null, booleans, integer, float, then text. "010" is octal 8,
// "1e5" stays text, and "" is null.
json resolve_plain_scalar(std::string_view s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  static constexpr std::array<std::string_view, 9> kTrue = {"yes", "Yes", "YES", "true", "True",
                                                            "TRUE", "on",  "On",  "ON"};
  static constexpr std::array<std::string_view, 9> kFalse = {"no",    "No",    "NO",  "false", "False",
                                                             "FALSE", "off", "Off", "OFF"};
  for (auto t : kTrue) {
    if (s == t) return true;
  }
  for (auto f : kFalse) {
    if (s == f) return false;
  }
  if (auto i = resolve_int(s)) return *i;
  if (auto f = resolve_float(s)) return *f;
  return std::string(s);
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The catch only records the detail, so the report and the ConfigParseError, which carries just
// the origin, happen outside the handler.
ojson parse_yaml(std::string_view text, const std::string& origin) {
  std::string detail;
  try {
    // YAML text is Unicode; bytes that are not UTF-8 could never be written back.
    if (!valid_utf8(text)) throw ParseFailure{"not valid UTF-8"};
    return load(text);
  } catch (const ParseFailure& f) {
    detail = f.detail;
  }
  report_file_problem("Failed to parse '" + origin + "': " + detail);
  throw error::ConfigParseError(origin);
}

// Control bytes become \xNN, so a message built from a path or from file content stays on one
// line. When the logger has no sinks yet, the message goes to stderr, but only if its level allows
// warnings.
void report_file_problem(const std::string& message) {
  std::string text;
  text.reserve(message.size());
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) {
      append_hex_escape(text, 'x', b, 2);
    } else {
      text += c;
    }
  }
  auto logger = log::get("vorn.conf");
  if (logger->sinks().empty()) {
    // Logging is not set up yet (or is off, when the level says so).
    if (logger->should_log(spdlog::level::warn)) std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  VLOG_WARNING(logger, "{}", text);
}

// A missing file gives nullopt, unlike an empty file, which parses to null. Open, stat and read
// failures throw ConfigReadError, and oversize content throws ConfigParseError.
std::optional<ojson> read_yaml_file(const std::string& path) {
  // Non-blocking: opening a FIFO for reading would otherwise wait for a writer.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    report_file_problem("Cannot open '" + path + "': " + std::strerror(errno));
    throw error::ConfigReadError(path);
  }
  struct stat st {};
  // fstat on the opened descriptor checks the very file that will be read, not whatever the path
  // names later.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    report_file_problem("Refusing '" + path + "': not a regular file");
    throw error::ConfigReadError(path);
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxYamlFileBytes) {
    report_file_problem("Refusing '" + path + "': larger than " + std::to_string(kMaxYamlFileBytes) + " bytes");
    throw error::ConfigParseError(path);
  }
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as failure.
      if (errno == EINTR) continue;
      report_file_problem("Cannot read '" + path + "': " + std::strerror(errno));
      throw error::ConfigReadError(path);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
    // The size is checked again while reading, because fstat's size is only a snapshot.
    if (content.size() > kMaxYamlFileBytes) {  // the file grew while being read
      report_file_problem("Refusing '" + path + "': larger than " + std::to_string(kMaxYamlFileBytes) + " bytes");
      throw error::ConfigParseError(path);
    }
  }
  return parse_yaml(content, path);
}

// A scalar or an empty collection at the top becomes a single line: {} gives "{}\n" and 5 gives
// "5\n".
std::string to_yaml(const json& value) {
  std::string out;
  if (value.is_object() && !value.empty()) {
    emit_mapping(value, 0, out);
  } else if (value.is_array() && !value.empty()) {
    emit_sequence(value, 0, out);
  } else {
    append_scalar(out, value);
    out += '\n';
  }
  return out;
}

namespace {

// The file a path names once symbolic links in its last part are followed; a dangling link
// names its target, which writing creates. nullopt for a loop of links.
std::optional<std::string> follow_links(const std::string& path) {
  // Follows at most 40 links. A relative target is joined to the link's own directory, so
  // "/etc/v/c.yaml" pointing to "../s/c.yaml" becomes "/etc/v/../s/c.yaml". When lstat fails, as
  // for a missing target, the current name is returned.
  std::string current = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    // readlink adds no terminator, and a result that fills the whole buffer may be cut short, so
    // both cases are refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    current = target.front() == '/' ? target : parent_dir(current) + "/" + target;
  }
  return std::nullopt;
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view content) {
  auto refuse = [&](const std::string& why) {
    report_file_problem("Cannot write '" + path + "': " + why);
    throw error::ConfigWriteError(path);
  };
  // A link is the user's way of keeping the file elsewhere: the target is what gets replaced.
  const auto resolved = follow_links(path);
  if (!resolved) refuse("too many levels of symbolic links");
  const std::string& target = *resolved;
  struct stat existing {};
  // The read-only test applies only to an existing regular file. A file is read-only here when no
  // write bit is set at all or access() refuses writing.
  const bool exists = ::stat(target.c_str(), &existing) == 0;
  // Renaming over a file only needs a writable folder; a file its owner made read-only stays.
  if (exists && S_ISREG(existing.st_mode) &&
      ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)) {
    refuse("the file is read-only");
  }

  // A system_error from the atomic write is reported with its message and becomes
  // ConfigWriteError.
  try {
    utils::write_file_atomically(target, content);
  } catch (const std::system_error& e) {
    refuse(e.code().message());
  }
}

}  // namespace vorn::conf
