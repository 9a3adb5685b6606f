/*
 * Parses and builds transaction scripts by matching them against a fixed registry of named
 * templates. tokenize splits raw bytes into data pushes, small integers and other opcodes.
 * match_template lines those tokens up with a template's elements and collects the named values,
 * recursing into pushed subscripts. generate_script works the other way, turning a template and
 * its values into bytes. Script joins these lazily: one built from bytes is matched only when its
 * template or values are first asked for, trying a hint first and then its family's template list,
 * and the InputScript and OutputScript factories build scripts from values.
 */
#include "wallet/script.h"

#include <algorithm>
#include <array>

#include "error/errors.h"
#include "utils/hex.h"

namespace vorn::wallet {

// ---- tokens ----

std::vector<Token> tokenize(std::span<const std::uint8_t> source) {
  // Opcodes from 1 to OP_PUSHDATA4 are pushes, and each becomes a data token whose span points
  // into `source`, so the tokens are only valid while source lives. A push that runs past the end
  // throws ValueError.
  std::vector<Token> tokens;
  tokens.reserve(std::min<std::size_t>(source.size(), 64));
  std::size_t i = 0;
  const auto need = [&](std::size_t n) {
    // Written as n > size - i rather than i + n > size so it cannot overflow; i never exceeds size
    // here, so the subtraction cannot wrap.
    if (n > source.size() - i) throw error::ValueError("Script push runs past the end of the script.");
  };
  while (i < source.size()) {
    const std::uint8_t op = source[i++];
    if (op >= 1 && op <= OP_PUSHDATA4) {
      // Below OP_PUSHDATA1 the opcode itself is the length; PUSHDATA1, 2 and 4 read a 1-, 2- or
      // 4-byte little-endian length instead, so bytes 4c 03 followed by three bytes push those
      // three.
      std::size_t size = op;
      if (op >= OP_PUSHDATA1) {
        const std::size_t width = op == OP_PUSHDATA1 ? 1 : op == OP_PUSHDATA2 ? 2 : 4;
        need(width);
        size = 0;
        for (std::size_t b = 0; b < width; ++b) size |= static_cast<std::size_t>(source[i + b]) << (8 * b);
        i += width;
      }
      need(size);
      tokens.push_back({Token::Kind::data, op, source.subspan(i, size)});
      i += size;
    } else if (op >= OP_1 && op <= OP_16) {
      // Small-integer tokens carry op - 0x50 instead of the opcode; OP_0 is not in the push range
      // and stays an opcode token, which match_template handles on its own.
      tokens.push_back({Token::Kind::small_integer, static_cast<std::uint8_t>(op - 0x50), {}});
    } else {
      // Every other byte, including OP_0, becomes a plain opcode token.
      tokens.push_back({Token::Kind::opcode, op, {}});
    }
  }
  return tokens;
}

// ---- push encoding ----

void write_push(Bytes& out, std::span<const std::uint8_t> data) {
  // Uses the shortest length prefix: 300 bytes (0x012c) give OP_PUSHDATA2, 2c, 01 and then the
  // data, with lengths little-endian as tokenize reads them.
  const std::size_t size = data.size();
  if (size < OP_PUSHDATA1) {
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFF) {
    out.push_back(OP_PUSHDATA1);
    out.push_back(static_cast<std::uint8_t>(size));
  } else if (size <= 0xFFFF) {
    out.push_back(OP_PUSHDATA2);
    out.push_back(static_cast<std::uint8_t>(size));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
  } else if (size <= 0xFFFFFFFFu) {
    out.push_back(OP_PUSHDATA4);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(size >> (8 * b)));
  } else {
    throw error::ValueError("Push of more than 4294967295 bytes.");
  }
  out.insert(out.end(), data.begin(), data.end());
}

Bytes encode_integer(std::uint64_t value) {
  // Values above INT64_MAX are refused, so the result always fits an 8-byte push.
  if (value > static_cast<std::uint64_t>(INT64_MAX)) throw error::ValueError("Integer too large to push.");
  int bits = 0;
  for (std::uint64_t v = value; v != 0; v >>= 1) ++bits;
  // One byte more than the bits need whenever the top bit would be set, which keeps the last
  // byte's high bit clear: 127 gives 7f, 128 gives 80 00, and 0 gives a single 00 byte.
  const std::size_t size = static_cast<std::size_t>((bits + 8) / 8);
  Bytes out(size);
  for (std::size_t b = 0; b < size; ++b) out[b] = static_cast<std::uint8_t>(value >> (8 * b));
  return out;
}

std::uint64_t decode_integer(std::span<const std::uint8_t> data) {
  // Reads the bytes as unsigned little-endian, so an empty push is 0 and the inverse of
  // encode_integer's 80 00 is 128; pushes longer than MAX_INTEGER_PUSH throw.
  if (data.size() > MAX_INTEGER_PUSH) throw error::ValueError("Integer push longer than 8 bytes.");
  std::uint64_t value = 0;
  for (std::size_t b = 0; b < data.size(); ++b) value |= static_cast<std::uint64_t>(data[b]) << (8 * b);
  return value;
}

// ---- templates ----

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Template::Template(std::string name, std::vector<Element> elements)
    : name_(std::move(name)), elements_(std::move(elements)) {
  // Flags come from the name alone. "support_claim+data+pay_pubkey_hash" gets support_claim,
  // support_claim_data and pay_pubkey_hash, while "pay_script_hash+segwit" ends differently and
  // gets no pay_script_hash flag.
  const std::string_view n = name_;
  if (ends_with(n, "pay_pubkey_hash")) flags_ |= pay_pubkey_hash;
  if (ends_with(n, "pay_script_hash")) flags_ |= pay_script_hash;
  if (ends_with(n, "pay_pubkey_full")) flags_ |= pay_pubkey;
  if (ends_with(n, "return_data")) flags_ |= return_data;
  if (starts_with(n, "claim_name+")) flags_ |= claim_name;
  if (starts_with(n, "update_claim+")) flags_ |= update_claim;
  if (starts_with(n, "support_claim+")) flags_ |= support_claim;
  if (starts_with(n, "support_claim+data+")) flags_ |= support_claim_data;
  if (starts_with(n, "script_hash+")) flags_ |= script_hash_input;
  // Recorded so match_template can skip its exact-length check for templates containing a
  // PUSH_MANY.
  for (const Element& e : elements_) has_push_many_ = has_push_many_ || e.kind == ElementKind::push_many;
}

namespace {

Element op(std::uint8_t opcode) { return {ElementKind::opcode, opcode}; }
Element PUSH_SINGLE(std::string_view name) { return {ElementKind::push_single, 0, name}; }
Element PUSH_INTEGER(std::string_view name, std::uint64_t max) {
  return {ElementKind::push_integer, 0, name, nullptr, max};
}
Element PUSH_MANY(std::string_view name) { return {ElementKind::push_many, 0, name}; }
// Only the template's address is stored; registry templates are members of a function-local
// static, so those pointers stay valid for the rest of the program.
Element PUSH_SUBSCRIPT(std::string_view name, const Template& t) { return {ElementKind::push_subscript, 0, name, &t}; }
Element SMALL_INTEGER(std::string_view name) { return {ElementKind::small_integer, 0, name}; }

// Builds the claim and support templates from a shared prefix and a shared payment tail, so both
// parts are defined once.
std::vector<Element> concat(std::vector<Element> a, const std::vector<Element>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Holds every template once. The order of output_templates matters, because find_match returns the
// first template in the list that matches.
struct Registry {
  const std::vector<Element> pay_pubkey_hash_tail{op(OP_DUP), op(OP_HASH160), PUSH_SINGLE("pubkey_hash"),
                                                  op(OP_EQUALVERIFY), op(OP_CHECKSIG)};
  const std::vector<Element> pay_script_hash_tail{op(OP_HASH160), PUSH_SINGLE("script_hash"), op(OP_EQUAL)};
  const std::vector<Element> claim_name_prefix{op(OP_CLAIM_NAME), PUSH_SINGLE("claim_name"), PUSH_SINGLE("claim"),
                                               op(OP_2DROP), op(OP_DROP)};
  const std::vector<Element> support_prefix{op(OP_SUPPORT_CLAIM), PUSH_SINGLE("claim_name"), PUSH_SINGLE("claim_id"),
                                            op(OP_2DROP), op(OP_DROP)};
  const std::vector<Element> support_data_prefix{
      op(OP_SUPPORT_CLAIM), PUSH_SINGLE("claim_name"), PUSH_SINGLE("claim_id"), PUSH_SINGLE("support"), op(OP_2DROP),
      op(OP_2DROP)};
  const std::vector<Element> update_prefix{
      op(OP_UPDATE_CLAIM), PUSH_SINGLE("claim_name"), PUSH_SINGLE("claim_id"), PUSH_SINGLE("claim"), op(OP_2DROP),
      op(OP_2DROP)};

  // Redeem scripts. A time lock's height is a lock time, so it fits 32 bits.
  const Template timelock{"timelock",
                          {PUSH_INTEGER("height", 0xFFFFFFFFu), op(OP_CHECKLOCKTIMEVERIFY), op(OP_DROP), op(OP_DUP),
                           op(OP_HASH160), PUSH_SINGLE("pubkey_hash"), op(OP_EQUALVERIFY), op(OP_CHECKSIG)}};
  const Template multi_sig{
      "multi_sig",
      {SMALL_INTEGER("signatures_count"), PUSH_MANY("pubkeys"), SMALL_INTEGER("pubkeys_count"), op(OP_CHECKMULTISIG)}};
  const Template no_script{"no_script", {}};

  const Template pubkey{"pubkey", {PUSH_SINGLE("signature")}};
  const Template pubkey_hash{"pubkey_hash", {PUSH_SINGLE("signature"), PUSH_SINGLE("pubkey")}};
  const Template script_hash_timelock{
      "script_hash+timelock", {PUSH_SINGLE("signature"), PUSH_SINGLE("pubkey"), PUSH_SUBSCRIPT("script", timelock)}};
  const Template script_hash_multi_sig{"script_hash+multi_sig",
                                       {op(OP_0), PUSH_MANY("signatures"), PUSH_SUBSCRIPT("script", multi_sig)}};

  const Template pay_pubkey_full{"pay_pubkey_full", {PUSH_SINGLE("pubkey"), op(OP_CHECKSIG)}};
  const Template pay_pubkey_hash{"pay_pubkey_hash", pay_pubkey_hash_tail};
  const Template pay_script_hash{"pay_script_hash", pay_script_hash_tail};
  const Template pay_script_hash_segwit{"pay_script_hash+segwit", {op(OP_0), PUSH_SINGLE("script_hash")}};
  const Template return_data{"return_data", {op(OP_RETURN), PUSH_SINGLE("data")}};
  const Template claim_name_pubkey{"claim_name+pay_pubkey_hash", concat(claim_name_prefix, pay_pubkey_hash_tail)};
  const Template claim_name_script{"claim_name+pay_script_hash", concat(claim_name_prefix, pay_script_hash_tail)};
  const Template support_pubkey{"support_claim+pay_pubkey_hash", concat(support_prefix, pay_pubkey_hash_tail)};
  const Template support_script{"support_claim+pay_script_hash", concat(support_prefix, pay_script_hash_tail)};
  const Template support_data_pubkey{"support_claim+data+pay_pubkey_hash",
                                     concat(support_data_prefix, pay_pubkey_hash_tail)};
  const Template support_data_script{"support_claim+data+pay_script_hash",
                                     concat(support_data_prefix, pay_script_hash_tail)};
  const Template update_pubkey{"update_claim+pay_pubkey_hash", concat(update_prefix, pay_pubkey_hash_tail)};
  const Template update_script{"update_claim+pay_script_hash", concat(update_prefix, pay_script_hash_tail)};

  const std::array<const Template*, 4> input_templates{&pubkey, &pubkey_hash, &script_hash_timelock,
                                                       &script_hash_multi_sig};
  const std::array<const Template*, 13> output_templates{
      &pay_pubkey_full,     &pay_pubkey_hash,   &pay_script_hash, &pay_script_hash_segwit, &return_data,
      &claim_name_pubkey,   &claim_name_script, &support_pubkey,  &support_script,         &support_data_pubkey,
      &support_data_script, &update_pubkey,     &update_script};
  const std::array<const Template*, 3> other_templates{&timelock, &multi_sig, &no_script};
};

const Registry& registry() {
  // Built on first use and shared afterwards, with thread-safe initialisation of the
  // function-local static.
  static const Registry instance;
  return instance;
}

}  // namespace

const Template& template_named(std::string_view name) {
  const auto& r = registry();
  using List = std::span<const Template* const>;
  // Searches input, output and other templates in that order and returns the first with the name;
  // an unknown name throws KeyError.
  for (const List list : {List(r.input_templates), List(r.output_templates), List(r.other_templates)}) {
    for (const Template* t : list)
      if (t->name() == name) return *t;
  }
  throw error::KeyError("No script template named '" + std::string(name) + "'.");
}

// ---- values ----

ScriptValues::ScriptValues(std::initializer_list<std::pair<std::string, ScriptValue>> values) {
  // Goes through set, so a name given twice keeps its first position but takes the last value.
  for (const auto& [name, value] : values) set(name, value);
}

const ScriptValue* ScriptValues::find(std::string_view name) const {
  // Linear search over the entries, in insertion order; returns nullptr when the name is absent.
  for (const auto& [key, value] : entries_)
    if (key == name) return &value;
  return nullptr;
}

void ScriptValues::set(std::string_view name, ScriptValue value) {
  for (auto& [key, existing] : entries_) {
    // An existing name is overwritten in place, so entries keep their first insertion order and
    // never repeat a name.
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::move(value));
}

namespace {

template <typename T>
const T& typed(const ScriptValues& values, std::string_view name) {
  const ScriptValue* value = values.find(name);
  // A missing name and a value of the wrong kind throw the same KeyError.
  if (!value || !std::holds_alternative<T>(*value))
    throw error::KeyError("Script has no value '" + std::string(name) + "' of that kind.");
  return std::get<T>(*value);
}

}  // namespace

const Bytes& ScriptValues::bytes(std::string_view name) const { return typed<Bytes>(*this, name); }
std::uint64_t ScriptValues::integer(std::string_view name) const { return typed<std::uint64_t>(*this, name); }
const std::vector<Bytes>& ScriptValues::list(std::string_view name) const {
  return typed<std::vector<Bytes>>(*this, name);
}
const Script& ScriptValues::script(std::string_view name) const {
  const auto& script = typed<std::shared_ptr<const Script>>(*this, name);
  // A stored but null script pointer is reported the same way as a missing value.
  if (!script) throw error::KeyError("Script has no value '" + std::string(name) + "' of that kind.");
  return *script;
}
int ScriptValues::small_integer(std::string_view name) const { return typed<SmallInteger>(*this, name).value; }

// ---- matching ----

// Builds a subscript from the bytes and values a match found, so it is not parsed again.
struct ScriptAccess {
  static std::shared_ptr<const Script> matched(std::span<const std::uint8_t> source, const Template& t,
                                               ScriptValues values) {
    // The source bytes are copied, so the result does not depend on the buffer the subscript was
    // tokenized from.
    auto script = std::make_shared<Script>(Script::Family::none, Bytes(source.begin(), source.end()), &t);
    script->template_ = &t;
    script->values_ = std::move(values);
    // Marked parsed so ensure_parsed never tokenizes and matches these bytes a second time.
    script->parsed_ = true;
    return script;
  }
};

namespace {

// Stores a data token's bytes under a push placeholder; false when they do not fit it.
bool store_push(const Element& element, std::span<const std::uint8_t> data, ScriptValues& values) {
  switch (element.kind) {
    case ElementKind::push_single:
      values.set(element.name, Bytes(data.begin(), data.end()));
      return true;
    case ElementKind::push_integer: {
      // Over-long data is refused here, before decode_integer, so a bad integer push fails the
      // match instead of throwing.
      if (data.size() > MAX_INTEGER_PUSH) return false;
      const std::uint64_t value = decode_integer(data);
      // Values above the placeholder's limit fail the match, for example a timelock height above
      // 0xFFFFFFFF.
      if (value > element.max_integer) return false;
      values.set(element.name, value);
      return true;
    }
    case ElementKind::push_subscript: {
      std::vector<Token> tokens;
      try {
        // Pushed bytes that are not a well-formed script fail the match instead of throwing.
        tokens = tokenize(data);
      } catch (const error::ValueError&) {
        return false;
      }
      // Recursive match against the subscript's own template; any failure in it fails the outer
      // match.
      auto sub = match_template(*element.subscript, tokens);
      if (!sub) return false;
      values.set(element.name, ScriptAccess::matched(data, *element.subscript, std::move(*sub)));
      return true;
    }
    default:
      // Opcodes, small integers and PUSH_MANY never take a single data token.
      return false;
  }
}

}  // namespace

std::optional<ScriptValues> match_template(const Template& t, std::span<const Token> tokens) {
  const auto elements = t.elements();
  // Without a PUSH_MANY every token faces exactly one element.
  if (tokens.size() != elements.size() && !t.has_push_many()) return std::nullopt;
  ScriptValues values;
  std::size_t ti = 0, ei = 0;
  while (ti < tokens.size() && ei < elements.size()) {
    const Token& token = tokens[ti];
    const Element& element = elements[ei];
    // An OP_0 facing a single push counts as an empty push and stores empty bytes.
    if (token.kind == Token::Kind::opcode && token.value == OP_0 && element.kind == ElementKind::push_single) {
      values.set(element.name, Bytes{});
    } else if (token.kind == Token::Kind::data) {
      if (element.kind == ElementKind::push_many) {
        // Non-greedy: the placeholders after the PUSH_MANY take the last data tokens of the
        // run, and the PUSH_MANY takes whatever comes before them (possibly nothing).
        std::size_t token_run = 0;
        while (ti + token_run < tokens.size() && tokens[ti + token_run].kind == Token::Kind::data) ++token_run;
        std::size_t element_run = 0, many = 0;
        while (ei + element_run < elements.size() && elements[ei + element_run].is_push()) {
          if (elements[ei + element_run].kind == ElementKind::push_many) ++many;
          ++element_run;
        }
        // More than one PUSH_MANY in the run makes the split ambiguous, and more placeholders than
        // tokens cannot be filled; both fail.
        if (many > 1 || element_run > token_run) return std::nullopt;
        const std::size_t after = element_run - 1;
        // Example: a run of 4 data tokens facing a PUSH_MANY and one more push placeholder gives
        // after = 1 and into_many = 3, so three tokens fill the list and the last one goes to that
        // placeholder.
        const std::size_t into_many = token_run - after;
        std::vector<Bytes> list;
        list.reserve(into_many);
        for (std::size_t k = 0; k < into_many; ++k)
          list.emplace_back(tokens[ti + k].data.begin(), tokens[ti + k].data.end());
        values.set(element.name, std::move(list));
        for (std::size_t k = 0; k < after; ++k)
          if (!store_push(elements[ei + 1 + k], tokens[ti + into_many + k].data, values)) return std::nullopt;
        // Advances by one less than each run, because the common increments below add the last
        // step.
        ti += token_run - 1;
        ei += element_run - 1;
      } else if (!store_push(element, token.data, values)) {
        return std::nullopt;
      }
    } else if (token.kind == Token::Kind::small_integer) {
      // A small integer must face a SMALL_INTEGER placeholder; its value, not the opcode, is
      // stored.
      if (element.kind != ElementKind::small_integer) return std::nullopt;
      values.set(element.name, SmallInteger{token.value});
    } else if (element.kind != ElementKind::opcode || element.opcode != token.value) {
      return std::nullopt;
    }
    ++ti;
    ++ei;
  }
  // Leftover tokens or leftover opcodes: the script is longer or shorter than the template.
  if (ti < tokens.size() || ei < elements.size()) return std::nullopt;
  return values;
}

// ---- generation ----

Bytes generate_script(const Template& t, const ScriptValues& values) {
  Bytes out;
  // Emits the elements in template order; a value that is missing or of the wrong kind throws
  // KeyError from the ScriptValues getters.
  for (const Element& element : t.elements()) {
    switch (element.kind) {
      case ElementKind::opcode:
        out.push_back(element.opcode);
        break;
      case ElementKind::push_single:
        write_push(out, values.bytes(element.name));
        break;
      case ElementKind::push_integer: {
        const std::uint64_t value = values.integer(element.name);
        // Checks the same limit that matching checks, so a generated script can be matched back to
        // its template.
        if (value > element.max_integer)
          throw error::ValueError("Integer value out of range for '" + std::string(element.name) + "'.");
        write_push(out, encode_integer(value));
        break;
      }
      case ElementKind::push_subscript:
        // The subscript's bytes are pushed as one data item, so its own template is not re-checked
        // here.
        write_push(out, values.script(element.name).source());
        break;
      case ElementKind::push_many:
        // Each list item becomes its own push, and an empty list writes nothing.
        for (const Bytes& item : values.list(element.name)) write_push(out, item);
        break;
      case ElementKind::small_integer: {
        const int n = values.small_integer(element.name);
        if (n < 1 || n > 16) throw error::ValueError("Small integer must be between 1 and 16.");
        // Maps 1 to 16 onto OP_1 to OP_16, reversing the op - 0x50 done by tokenize; other values
        // throw.
        out.push_back(static_cast<std::uint8_t>(OP_1 + n - 1));
        break;
      }
    }
  }
  return out;
}

// ---- scripts ----

Script::Script(Family family, Bytes source, const Template* hint)
    : source_(std::move(source)), family_(family), hint_(hint) {}

// The source is generated at once from the values, so a missing or out-of-range value throws
// during construction.
Script::Script(Family family, const Template& t, ScriptValues values)
    : source_(generate_script(t, values)), family_(family), parsed_(true), template_(&t), values_(std::move(values)) {}

Script Script::from_source_with_template(Bytes source, const Template& t) {
  // Family none means find_match tries only this hint, not a template list.
  return Script(Family::none, std::move(source), &t);
}

const Template* Script::find_match(const Template* hint, ScriptValues& values) const {
  std::vector<Token> tokens;
  try {
    // Tokens are rebuilt from source_ on every call.
    tokens = tokenize(source_);
  } catch (const error::ValueError&) {
    // The exception is swallowed, so a malformed script simply matches no template.
    return nullptr;  // a push past the end: nothing can match
  }
  // An empty script with no hint is tried against no_script, whose element list is empty.
  if (tokens.empty() && !hint) hint = &registry().no_script;
  const auto attempt = [&](const Template* t) {
    auto matched = match_template(*t, tokens);
    // values is replaced only on a successful match, so a failed attempt leaves no partial values
    // behind.
    if (matched) values = std::move(*matched);
    return matched.has_value();
  };
  // The hint is tried first and skipped later, so no template is matched twice.
  if (hint && attempt(hint)) return hint;
  std::span<const Template* const> family;
  // A script of family none gets an empty list, so only the hint can match it.
  if (family_ == Family::input) family = registry().input_templates;
  if (family_ == Family::output) family = registry().output_templates;
  for (const Template* t : family)
    if (t != hint && attempt(t)) return t;
  return nullptr;
}

void Script::ensure_parsed() const {
  if (parsed_) return;
  ScriptValues values;
  // Failure leaves template_ null but still sets parsed_, so a script that matches nothing is not
  // matched again on each access.
  template_ = find_match(hint_, values);
  values_ = std::move(values);
  parsed_ = true;
}

const Template* Script::script_template() const {
  ensure_parsed();
  return template_;
}

std::string_view Script::template_name() const {
  const Template* t = script_template();
  return t ? t->name() : std::string_view();
}

const ScriptValues& Script::values() const {
  ensure_parsed();
  return values_;
}

ScriptValues& Script::mutable_values() {
  ensure_parsed();
  return values_;
}

void Script::parse(const Template* hint) {
  // Unlike ensure_parsed this always matches again and throws when nothing fits; a given hint also
  // replaces the stored one for later parses.
  if (hint) hint_ = hint;
  ScriptValues values;
  const Template* t = find_match(hint_, values);
  if (!t) throw error::ValueError("No matching templates for source: " + utils::hex_encode(source_));
  template_ = t;
  values_ = std::move(values);
  parsed_ = true;
}

void Script::generate() {
  ensure_parsed();
  if (!template_) throw error::ValueError("Cannot generate a script that matches no template.");
  // Rebuilds the bytes from the current values, for example after changes made through
  // mutable_values.
  source_ = generate_script(*template_, values_);
}

// ---- input scripts ----

std::span<const Template* const> InputScript::templates() { return registry().input_templates; }

InputScript InputScript::redeem_pubkey_hash(std::span<const std::uint8_t> signature,
                                            std::span<const std::uint8_t> pubkey) {
  // Signature and pubkey are copied into the values.
  return InputScript(registry().pubkey_hash, {{"signature", Bytes(signature.begin(), signature.end())},
                                              {"pubkey", Bytes(pubkey.begin(), pubkey.end())}});
}

InputScript InputScript::redeem_multi_sig_script_hash(const std::vector<Bytes>& signatures,
                                                      const std::vector<Bytes>& pubkeys) {
  const auto& r = registry();
  // Counts are capped at 17 before the cast, so any count above 16, or a count of 0, fails
  // generate_script's 1 to 16 check and this constructor throws.
  auto redeem = std::make_shared<const Script>(
      Family::none, r.multi_sig,
      ScriptValues{{"signatures_count", SmallInteger{static_cast<int>(std::min<std::size_t>(signatures.size(), 17))}},
                   {"pubkeys", pubkeys},
                   {"pubkeys_count", SmallInteger{static_cast<int>(std::min<std::size_t>(pubkeys.size(), 17))}}});
  // The redeem script is shared between this input's values and the caller through the shared_ptr.
  return InputScript(r.script_hash_multi_sig, {{"signatures", signatures}, {"script", std::move(redeem)}});
}

InputScript InputScript::redeem_time_lock_script_hash(std::span<const std::uint8_t> signature,
                                                      std::span<const std::uint8_t> pubkey,
                                                      std::optional<std::uint64_t> height,
                                                      std::optional<Bytes> pubkey_hash,
                                                      std::optional<Bytes> script_source) {
  const auto& r = registry();
  std::shared_ptr<const Script> redeem;
  // A height of 0 counts as absent and falls through to script_source.
  if (height && *height != 0 && pubkey_hash) {
    redeem = std::make_shared<const Script>(
        Family::none, r.timelock, ScriptValues{{"height", *height}, {"pubkey_hash", std::move(*pubkey_hash)}});
  } else if (script_source) {
    auto parsed = Script::from_source_with_template(std::move(*script_source), r.timelock);
    // parse throws ValueError when the bytes do not match the timelock template, the only one
    // tried for family none.
    parsed.parse();
    redeem = std::make_shared<const Script>(std::move(parsed));
  } else {
    throw error::ValueError("script_source or both height and pubkey_hash are required.");
  }
  return InputScript(r.script_hash_timelock, {{"signature", Bytes(signature.begin(), signature.end())},
                                              {"pubkey", Bytes(pubkey.begin(), pubkey.end())},
                                              {"script", std::move(redeem)}});
}

// ---- output scripts ----

std::span<const Template* const> OutputScript::templates() { return registry().output_templates; }

namespace {
// Copies the bytes, so the scripts built below own their values instead of pointing into caller
// buffers.
Bytes copy(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }
}  // namespace

OutputScript OutputScript::pay_pubkey_hash(std::span<const std::uint8_t> pubkey_hash) {
  return OutputScript(registry().pay_pubkey_hash, {{"pubkey_hash", copy(pubkey_hash)}});
}

OutputScript OutputScript::pay_script_hash(std::span<const std::uint8_t> script_hash) {
  return OutputScript(registry().pay_script_hash, {{"script_hash", copy(script_hash)}});
}

OutputScript OutputScript::return_data(std::span<const std::uint8_t> data) {
  return OutputScript(registry().return_data, {{"data", copy(data)}});
}

OutputScript OutputScript::pay_claim_name_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                      std::span<const std::uint8_t> claim,
                                                      std::span<const std::uint8_t> pubkey_hash) {
  // Claim output: a claim-name prefix followed by the pay-to-pubkey-hash tail, with all three
  // values copied.
  return OutputScript(registry().claim_name_pubkey,
                      {{"claim_name", copy(claim_name)}, {"claim", copy(claim)}, {"pubkey_hash", copy(pubkey_hash)}});
}

OutputScript OutputScript::pay_update_claim_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                        std::span<const std::uint8_t> claim_id,
                                                        std::span<const std::uint8_t> claim,
                                                        std::span<const std::uint8_t> pubkey_hash) {
  return OutputScript(registry().update_pubkey, {{"claim_name", copy(claim_name)},
                                                 {"claim_id", copy(claim_id)},
                                                 {"claim", copy(claim)},
                                                 {"pubkey_hash", copy(pubkey_hash)}});
}

OutputScript OutputScript::pay_support_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                   std::span<const std::uint8_t> claim_id,
                                                   std::span<const std::uint8_t> pubkey_hash) {
  return OutputScript(
      registry().support_pubkey,
      {{"claim_name", copy(claim_name)}, {"claim_id", copy(claim_id)}, {"pubkey_hash", copy(pubkey_hash)}});
}

OutputScript OutputScript::pay_support_data_pubkey_hash(std::span<const std::uint8_t> claim_name,
                                                        std::span<const std::uint8_t> claim_id,
                                                        std::span<const std::uint8_t> support,
                                                        std::span<const std::uint8_t> pubkey_hash) {
  return OutputScript(registry().support_data_pubkey, {{"claim_name", copy(claim_name)},
                                                       {"claim_id", copy(claim_id)},
                                                       {"support", copy(support)},
                                                       {"pubkey_hash", copy(pubkey_hash)}});
}

}  // namespace vorn::wallet
