#pragma once
// Scripts of inputs and outputs. The wallet never runs a script: it builds the few shapes
// it spends and pays to, and recognises them in the transactions it receives. Both go
// through templates, named sequences of opcodes and typed placeholders: parsing matches a
// script's tokens against a family's templates in a fixed order and keeps the placeholders'
// values; generation writes a template's bytes from such values.
//
// Parsing is lazy (most scripts are only ever asked for their address) and never throws:
// a script that matches no template is non-standard (no template, no values). parse() is
// the strict form for callers that need a template.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "wallet/bcd_data_stream.h"

namespace vorn::wallet {

inline constexpr std::uint8_t OP_0 = 0x00;
inline constexpr std::uint8_t OP_PUSHDATA1 = 0x4C;
inline constexpr std::uint8_t OP_PUSHDATA2 = 0x4D;
inline constexpr std::uint8_t OP_PUSHDATA4 = 0x4E;
inline constexpr std::uint8_t OP_1 = 0x51;
inline constexpr std::uint8_t OP_16 = 0x60;
inline constexpr std::uint8_t OP_VERIFY = 0x69;
inline constexpr std::uint8_t OP_RETURN = 0x6A;
inline constexpr std::uint8_t OP_2DROP = 0x6D;
inline constexpr std::uint8_t OP_DROP = 0x75;
inline constexpr std::uint8_t OP_DUP = 0x76;
inline constexpr std::uint8_t OP_EQUAL = 0x87;
inline constexpr std::uint8_t OP_EQUALVERIFY = 0x88;
inline constexpr std::uint8_t OP_HASH160 = 0xA9;
inline constexpr std::uint8_t OP_CHECKSIG = 0xAC;
inline constexpr std::uint8_t OP_CHECKMULTISIG = 0xAE;
inline constexpr std::uint8_t OP_PRICECHECK = 0xB0;
inline constexpr std::uint8_t OP_CHECKLOCKTIMEVERIFY = 0xB1;
inline constexpr std::uint8_t OP_CLAIM_NAME = 0xB5;
inline constexpr std::uint8_t OP_SUPPORT_CLAIM = 0xB6;
inline constexpr std::uint8_t OP_UPDATE_CLAIM = 0xB7;
inline constexpr std::uint8_t OP_SELL_CLAIM = 0xB8;
inline constexpr std::uint8_t OP_BUY_CLAIM = 0xB9;

// Integer pushes are read as unsigned little-endian numbers of at most this many bytes.
inline constexpr std::size_t MAX_INTEGER_PUSH = 8;

class Template;
class Script;
struct ScriptAccess;

// ---- tokens ----

struct Token {
  enum class Kind : std::uint8_t { data, small_integer, opcode };
  Kind kind;
  std::uint8_t value;                  // the opcode byte, or 1 to 16 for a small integer
  std::span<const std::uint8_t> data;  // a data token's bytes: a view into the script
};

// Throws error::ValueError when a push runs past the end of the script.
std::vector<Token> tokenize(std::span<const std::uint8_t> source);

// ---- push encoding ----

// The shortest push of the bytes (OP_0 for none; never OP_1..OP_16 for one byte).
void write_push(Bytes& out, std::span<const std::uint8_t> data);
// (bit length + 8) div 8 little-endian bytes, so the top bit stays clear: 127 -> 7F,
// 128 -> 80 00. Values above the int64 range would need 9 bytes and are refused.
Bytes encode_integer(std::uint64_t value);
// Unsigned little-endian; error::ValueError above MAX_INTEGER_PUSH bytes.
std::uint64_t decode_integer(std::span<const std::uint8_t> data);

// ---- templates ----

enum class ElementKind : std::uint8_t { opcode, push_single, push_integer, push_many, push_subscript, small_integer };

struct Element {
  ElementKind kind = ElementKind::opcode;
  std::uint8_t opcode = 0;
  std::string_view name;                   // the value's name, for placeholders
  const Template* subscript = nullptr;     // push_subscript
  std::uint64_t max_integer = UINT64_MAX;  // push_integer: larger values do not match

  bool is_push() const { return kind != ElementKind::opcode && kind != ElementKind::small_integer; }
};

class Template {
 public:
  // Flags derived from the name, so classification is a bit test.
  enum Flag : std::uint16_t {
    pay_pubkey_hash = 1 << 0,
    pay_script_hash = 1 << 1,
    pay_pubkey = 1 << 2,
    return_data = 1 << 3,
    claim_name = 1 << 4,
    update_claim = 1 << 5,
    support_claim = 1 << 6,
    support_claim_data = 1 << 7,
    script_hash_input = 1 << 8,
  };

  Template(std::string name, std::vector<Element> elements);
  Template(const Template&) = delete;
  Template& operator=(const Template&) = delete;

  std::string_view name() const { return name_; }
  std::span<const Element> elements() const { return elements_; }
  bool has(Flag flag) const { return (flags_ & flag) != 0; }
  bool has_push_many() const { return has_push_many_; }

 private:
  std::string name_;
  std::vector<Element> elements_;
  std::uint16_t flags_ = 0;
  bool has_push_many_ = false;
};

// Every template by name ("pay_pubkey_hash", "timelock", "no_script", ...); error::KeyError
// for a name no family has.
const Template& template_named(std::string_view name);

// ---- values ----

struct SmallInteger {
  int value;
  bool operator==(const SmallInteger&) const = default;
};

// bytes (PUSH_SINGLE), integer (PUSH_INTEGER), list of bytes (PUSH_MANY), script
// (PUSH_SUBSCRIPT), 1 to 16 (SMALL_INTEGER).
using ScriptValue = std::variant<Bytes, std::uint64_t, std::vector<Bytes>, std::shared_ptr<const Script>, SmallInteger>;

class ScriptValues {
 public:
  ScriptValues() = default;
  ScriptValues(std::initializer_list<std::pair<std::string, ScriptValue>> values);

  const ScriptValue* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Typed reads; error::KeyError when the value is missing or of another kind.
  const Bytes& bytes(std::string_view name) const;
  std::uint64_t integer(std::string_view name) const;
  const std::vector<Bytes>& list(std::string_view name) const;
  const Script& script(std::string_view name) const;
  int small_integer(std::string_view name) const;

  void set(std::string_view name, ScriptValue value);
  void clear() { entries_.clear(); }

  const std::vector<std::pair<std::string, ScriptValue>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, ScriptValue>> entries_;
};

// Matches the tokens against one template; the values on success, nullopt otherwise.
std::optional<ScriptValues> match_template(const Template& t, std::span<const Token> tokens);
// The bytes of a template from values. error::KeyError for a missing value,
// error::ValueError for a small integer outside 1 to 16 or an integer that does not fit.
Bytes generate_script(const Template& t, const ScriptValues& values);

// ---- scripts ----

class Script {
 public:
  enum class Family : std::uint8_t { none, input, output };

  // The empty script of no family.
  Script() = default;
  // From bytes: parsed on first use, trying the hint first.
  Script(Family family, Bytes source, const Template* hint = nullptr);
  // From a template and values: the bytes are generated at once.
  Script(Family family, const Template& t, ScriptValues values);
  // Bytes whose template is known; only that template is tried.
  static Script from_source_with_template(Bytes source, const Template& t);

  const Bytes& source() const { return source_; }
  std::size_t size() const { return source_.size(); }
  Family family() const { return family_; }
  // Throws error::ValueError for a push that runs past the end.
  std::vector<Token> tokens() const { return tokenize(source_); }

  // The matched template, or nullptr for a non-standard script. Never throws.
  const Template* script_template() const;
  // "" for a non-standard script.
  std::string_view template_name() const;
  bool is_standard() const { return script_template() != nullptr; }
  // The matched values; empty for a non-standard script.
  const ScriptValues& values() const;
  // For changing a value (a signature, a payload) before generate().
  ScriptValues& mutable_values();

  // Strict parse: the hint, then the family's templates. Throws error::ValueError
  // "No matching templates for source: <hex>" when none matches.
  void parse(const Template* hint = nullptr);
  // Rewrites the bytes from the template and values (parsing first if needed).
  void generate();

  bool operator==(const Script& other) const { return source_ == other.source_; }

 protected:
  explicit Script(Family family) : family_(family) {}
  bool has(Template::Flag flag) const {
    const Template* t = script_template();
    return t && t->has(flag);
  }

 private:
  friend struct ScriptAccess;

  // The first template that matches, or nullptr.
  const Template* find_match(const Template* hint, ScriptValues& values) const;
  void ensure_parsed() const;

  Bytes source_;
  Family family_ = Family::none;
  const Template* hint_ = nullptr;
  mutable bool parsed_ = false;
  mutable const Template* template_ = nullptr;
  mutable ScriptValues values_;
};

class InputScript : public Script {
 public:
  InputScript() : Script(Family::input) {}
  explicit InputScript(Bytes source, const Template* hint = nullptr) : Script(Family::input, std::move(source), hint) {}
  InputScript(const Template& t, ScriptValues values) : Script(Family::input, t, std::move(values)) {}

  // "pubkey", "pubkey_hash", "script_hash+timelock", "script_hash+multi_sig".
  static std::span<const Template* const> templates();

  static InputScript redeem_pubkey_hash(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> pubkey);
  // The redeem script's counts are the list sizes (1 to 16 each).
  static InputScript redeem_multi_sig_script_hash(const std::vector<Bytes>& signatures,
                                                  const std::vector<Bytes>& pubkeys);
  // The "timelock" redeem script from a height (1 to 2^32 - 1, a lock time) and a pubkey
  // hash when both are given, else parsed from script_source. Throws error::ValueError
  // "script_source or both height and pubkey_hash are required." without either.
  static InputScript redeem_time_lock_script_hash(std::span<const std::uint8_t> signature,
                                                  std::span<const std::uint8_t> pubkey,
                                                  std::optional<std::uint64_t> height, std::optional<Bytes> pubkey_hash,
                                                  std::optional<Bytes> script_source);

  // Redeems a script-hash output: the redeem script, not the spent script, is signed.
  bool is_script_hash() const { return has(Template::script_hash_input); }
};

class OutputScript : public Script {
 public:
  OutputScript() : Script(Family::output) {}
  explicit OutputScript(Bytes source, const Template* hint = nullptr)
      : Script(Family::output, std::move(source), hint) {}
  OutputScript(const Template& t, ScriptValues values) : Script(Family::output, t, std::move(values)) {}

  static std::span<const Template* const> templates();

  // Names and claim ids as bytes; claim ids in internal order (20 bytes).
  static OutputScript pay_pubkey_hash(std::span<const std::uint8_t> pubkey_hash);
  static OutputScript pay_script_hash(std::span<const std::uint8_t> script_hash);
  static OutputScript return_data(std::span<const std::uint8_t> data);
  static OutputScript pay_claim_name_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                 std::span<const std::uint8_t> claim,
                                                 std::span<const std::uint8_t> pubkey_hash);
  static OutputScript pay_update_claim_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                   std::span<const std::uint8_t> claim_id,
                                                   std::span<const std::uint8_t> claim,
                                                   std::span<const std::uint8_t> pubkey_hash);
  static OutputScript pay_support_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                              std::span<const std::uint8_t> claim_id,
                                              std::span<const std::uint8_t> pubkey_hash);
  static OutputScript pay_support_data_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                   std::span<const std::uint8_t> claim_id,
                                                   std::span<const std::uint8_t> support,
                                                   std::span<const std::uint8_t> pubkey_hash);

  bool is_pay_pubkey_hash() const { return has(Template::pay_pubkey_hash); }
  bool is_pay_script_hash() const { return has(Template::pay_script_hash); }
  bool is_pay_pubkey() const { return has(Template::pay_pubkey); }
  bool is_return_data() const { return has(Template::return_data); }
  bool is_claim_name() const { return has(Template::claim_name); }
  bool is_update_claim() const { return has(Template::update_claim); }
  bool is_support_claim() const { return has(Template::support_claim); }
  bool is_support_claim_data() const { return has(Template::support_claim_data); }
  bool is_claim_involved() const { return is_claim_name() || is_support_claim() || is_update_claim(); }
};

}  // namespace vorn::wallet
