#include "companion/agentapi/schema.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "companion/agentapi/embedded.h"
#include "companion/agentapi/registry.h"
#include "companion/cspapplication/writer.h"

namespace agentapi {
namespace {

using cspapplication::jsonKind;
using cspapplication::jsonValue;

base::Error fail(std::string_view text) { return base::Error::New(text); }

// An exact decimal: (-1)^negative * digits * 10^exponent, with no leading or
// trailing zeros in digits (zero has none and is not negative).
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar; the exponent saturates far beyond any value that
// reaches here, which the input bound keeps short.
std::optional<Decimal> schemaRat(std::string_view text) {
  Decimal d;
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t exponent = 0;
  const std::size_t intStart = i;
  while (i < text.size() && isDigit(text[i])) digits += text[i++];
  if (i == intStart || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fracStart = i;
    while (i < text.size() && isDigit(text[i])) {
      digits += text[i++];
      --exponent;
    }
    if (i == fracStart) return std::nullopt;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negExp = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negExp = text[i++] == '-';
    const std::size_t expStart = i;
    std::int64_t e = 0;
    constexpr std::int64_t kCap = std::int64_t{1} << 50;
    while (i < text.size() && isDigit(text[i])) {
      e = std::min(kCap, e * 10 + (text[i++] - '0'));
    }
    if (i == expStart) return std::nullopt;
    exponent += negExp ? -e : e;
  }
  if (i != text.size()) return std::nullopt;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};
  digits.erase(0, first);
  const std::size_t last = digits.find_last_not_of('0');
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);
  d.digits = std::move(digits);
  d.exponent = exponent;
  return d;
}

int compare(const Decimal& a, const Decimal& b) {
  auto sign = [](const Decimal& d) { return d.digits.empty() ? 0 : (d.negative ? -1 : 1); };
  const int sa = sign(a), sb = sign(b);
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  int magnitude;
  const std::int64_t oa = static_cast<std::int64_t>(a.digits.size()) + a.exponent;
  const std::int64_t ob = static_cast<std::int64_t>(b.digits.size()) + b.exponent;
  if (oa != ob) {
    magnitude = oa < ob ? -1 : 1;
  } else {
    const int c = a.digits.compare(b.digits);
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return sa * magnitude;
}

bool schemaNumberIsInteger(const Decimal& d) { return d.digits.empty() || d.exponent >= 0; }

// A count limit: a plain decimal integer from 0 to the int64 maximum.
std::optional<std::uint64_t> schemaInteger(const jsonValue& v) {
  if (v.kind != jsonKind::kNumber) return std::nullopt;
  const std::string& t = v.numberText;
  if (t.empty() || t.size() > 19 || !std::all_of(t.begin(), t.end(), isDigit)) return std::nullopt;
  if (t.size() > 1 && t[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return n;
}

const jsonValue* member(const jsonValue& object, std::string_view name) {
  for (const auto& m : object.members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

void writeCanonical(std::string& out, const jsonValue& v) {
  switch (v.kind) {
    case jsonKind::kNull:
      out += "null";
      return;
    case jsonKind::kBool:
      out += v.boolean ? "true" : "false";
      return;
    case jsonKind::kNumber:
      out += v.numberText;
      return;
    case jsonKind::kString:
      cspapplication::AppendJSONString(out, v.text);
      return;
    case jsonKind::kArray:
      out += '[';
      for (std::size_t i = 0; i < v.elements.size(); ++i) {
        if (i) out += ',';
        writeCanonical(out, v.elements[i]);
      }
      out += ']';
      return;
    case jsonKind::kObject: {
      std::vector<const cspapplication::jsonMember*> sorted;
      for (const auto& m : v.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(),
                [](const auto* a, const auto* b) { return a->name < b->name; });
      out += '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        cspapplication::AppendJSONString(out, sorted[i]->name);
        out += ':';
        writeCanonical(out, sorted[i]->value);
      }
      out += '}';
      return;
    }
  }
}

// Schemas and their patterns come from the compiled-in documents, so the
// texts a process sees are few and fixed: each is parsed (or compiled) once
// and shared, read-only, by every check after. Entries are keyed by the whole
// text, so an entry can only ever answer for the text it was made from; past
// the bound a text is parsed afresh each time.
template <class V>
class textCache {
 public:
  template <class Make>
  std::shared_ptr<const V> get(std::string_view text, const Make& make) {
    {
      std::shared_lock lock(mu_);
      if (auto it = entries_.find(text); it != entries_.end()) return it->second;
    }
    std::shared_ptr<const V> made = make(text);
    if (!made) return nullptr;
    std::unique_lock lock(mu_);
    if (entries_.size() < kEntries) entries_.emplace(std::string(text), made);
    return made;
  }

 private:
  static constexpr std::size_t kEntries = 1024;
  struct hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const V>, hash, std::equal_to<>> entries_;
};

// The compiled pattern, or null when it does not compile.
std::shared_ptr<const RE2> compiledPattern(std::string_view pattern) {
  static textCache<RE2> cache;
  return cache.get(pattern, [](std::string_view text) -> std::shared_ptr<const RE2> {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(text, options);
    return re->ok() ? re : nullptr;
  });
}

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

base::Error validateSchemaString(const jsonValue& value, const jsonValue& schema) {
  const std::size_t length = codePoints(value.text);
  if (const jsonValue* m = member(schema, "maxLength")) {
    if (auto n = schemaInteger(*m); n && length > *n) return fail("schema string too long");
  }
  if (const jsonValue* m = member(schema, "minLength")) {
    if (auto n = schemaInteger(*m); n && length < *n) return fail("schema string too short");
  }
  if (const jsonValue* m = member(schema, "pattern"); m && m->kind == jsonKind::kString) {
    std::shared_ptr<const RE2> re = compiledPattern(m->text);
    if (!re || !RE2::PartialMatch(value.text, *re)) return fail("schema string pattern rejected");
  }
  if (const jsonValue* m = member(schema, "format"); m && m->kind == jsonKind::kString) {
    if (m->text != "date-time") return fail("schema string format unsupported");
    if (!validDateTime(value.text)) return fail("schema date-time rejected");
  }
  return {};
}

base::Error validateSchemaNumber(const jsonValue& value, const jsonValue& schema, bool integer) {
  auto v = schemaRat(value.numberText);
  if (!v) return fail("schema number rejected");
  if (integer) {
    static const Decimal kMax = *schemaRat("9007199254740991");
    static const Decimal kMin = *schemaRat("-9007199254740991");
    if (compare(*v, kMax) > 0 || compare(*v, kMin) < 0) {
      return fail("schema integer outside safe I-JSON range");
    }
  }
  if (const jsonValue* m = member(schema, "minimum"); m && m->kind == jsonKind::kNumber) {
    if (auto bound = schemaRat(m->numberText); bound && compare(*v, *bound) < 0) {
      return fail("schema number below minimum");
    }
  }
  if (const jsonValue* m = member(schema, "maximum"); m && m->kind == jsonKind::kNumber) {
    if (auto bound = schemaRat(m->numberText); bound && compare(*v, *bound) > 0) {
      return fail("schema number above maximum");
    }
  }
  return {};
}

base::Error validateSchemaObject(const jsonValue& value, const jsonValue& schema,
                                 const SchemaDefinitions& defs, int level) {
  if (const jsonValue* m = member(schema, "maxProperties")) {
    if (auto n = schemaInteger(*m); n && value.members.size() > *n) {
      return fail("schema object too large");
    }
  }
  if (const jsonValue* m = member(schema, "minProperties")) {
    if (auto n = schemaInteger(*m); n && value.members.size() < *n) {
      return fail("schema object too small");
    }
  }
  if (const jsonValue* req = member(schema, "required"); req && req->kind == jsonKind::kArray) {
    for (const auto& name : req->elements) {
      if (name.kind != jsonKind::kString) return fail("schema required property rejected");
      if (!member(value, name.text)) return fail("schema required property missing");
    }
  }
  const jsonValue* names = member(schema, "propertyNames");
  const jsonValue* props = member(schema, "properties");
  const jsonValue* additional = member(schema, "additionalProperties");
  for (const auto& m : value.members) {
    if (names && names->kind == jsonKind::kObject) {
      jsonValue name;
      name.kind = jsonKind::kString;
      name.text = m.name;
      if (base::Error err = validateSchemaValue(name, *names, defs, level + 1)) return err;
    }
    if (props && props->kind == jsonKind::kObject) {
      if (const jsonValue* p = member(*props, m.name)) {
        if (base::Error err = validateSchemaValue(m.value, *p, defs, level + 1)) return err;
        continue;
      }
    }
    if (!additional || additional->kind == jsonKind::kNull ||
        (additional->kind == jsonKind::kBool && additional->boolean)) {
      continue;
    }
    if (additional->kind == jsonKind::kBool) return fail("schema additional property rejected");
    if (additional->kind != jsonKind::kObject) return fail("schema additionalProperties rejected");
    if (base::Error err = validateSchemaValue(m.value, *additional, defs, level + 1)) return err;
  }
  return {};
}

base::Error validateSchemaArray(const jsonValue& value, const jsonValue& schema,
                                const SchemaDefinitions& defs, int level) {
  if (const jsonValue* m = member(schema, "maxItems")) {
    if (auto n = schemaInteger(*m); n && value.elements.size() > *n) {
      return fail("schema array too large");
    }
  }
  if (const jsonValue* m = member(schema, "minItems")) {
    if (auto n = schemaInteger(*m); n && value.elements.size() < *n) {
      return fail("schema array too small");
    }
  }
  if (const jsonValue* m = member(schema, "uniqueItems");
      m && m->kind == jsonKind::kBool && m->boolean) {
    for (std::size_t i = 0; i < value.elements.size(); ++i) {
      for (std::size_t j = i + 1; j < value.elements.size(); ++j) {
        if (schemaValuesEqual(value.elements[i], value.elements[j])) {
          return fail("schema array item repeated");
        }
      }
    }
  }
  if (const jsonValue* items = member(schema, "items")) {
    for (const auto& e : value.elements) {
      if (base::Error err = validateSchemaValue(e, *items, defs, level + 1)) return err;
    }
  }
  return {};
}

bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!isDigit(s[i])) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<jsonValue> decodeSchemaJSON(std::string_view text) {
  return cspapplication::parseJSON(text);
}

namespace {

// A schema's value, parsed once (see textCache); the reader's error when it
// does not parse.
base::Result<std::shared_ptr<const jsonValue>> schemaOf(std::string_view text) {
  static textCache<jsonValue> cache;
  std::optional<base::Error> failed;
  std::shared_ptr<const jsonValue> schema =
      cache.get(text, [&](std::string_view t) -> std::shared_ptr<const jsonValue> {
        base::Result<jsonValue> parsed = decodeSchemaJSON(t);
        if (!parsed) {
          failed = parsed.error();
          return nullptr;
        }
        return std::make_shared<const jsonValue>(std::move(*parsed));
      });
  if (!schema) return base::Fail(failed ? *failed : fail("schema rejected"));
  return schema;
}

}  // namespace

std::string writeSchemaJSON(const jsonValue& value) {
  std::string out;
  writeCanonical(out, value);
  return out;
}

bool schemaValuesEqual(const jsonValue& a, const jsonValue& b) {
  if (a.kind == jsonKind::kNumber || b.kind == jsonKind::kNumber) {
    if (a.kind != b.kind) return false;
    auto x = schemaRat(a.numberText), y = schemaRat(b.numberText);
    return x && y && compare(*x, *y) == 0;
  }
  if (a.kind != b.kind) {
    if (a.kind != jsonKind::kArray && a.kind != jsonKind::kObject && b.kind != jsonKind::kArray &&
        b.kind != jsonKind::kObject) {
      return false;
    }
  }
  switch (a.kind) {
    case jsonKind::kNull:
      return b.kind == jsonKind::kNull;
    case jsonKind::kBool:
      return b.kind == jsonKind::kBool && a.boolean == b.boolean;
    case jsonKind::kString:
      if (b.kind == jsonKind::kString) return a.text == b.text;
      break;
    default:
      break;
  }
  std::string wa, wb;
  writeCanonical(wa, a);
  writeCanonical(wb, b);
  return wa == wb;
}

bool validDateTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || s[10] != 'T' || !digitsAt(s, 11, 2, hour) ||
      s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' || !digitsAt(s, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > maxDay || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  int offset = 0;  // minutes east of UTC
  if (i < s.size() && s[i] == 'Z') {
    if (i + 1 != s.size()) return false;
  } else {
    int oh, om;
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digitsAt(s, i + 1, 2, oh) ||
        s[i + 3] != ':' || !digitsAt(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
  }
  // A leap second is inserted only as the last second of a UTC day.
  if (second == 60) {
    constexpr int kDay = 24 * 60;
    return ((hour * 60 + minute - offset) % kDay + kDay) % kDay == kDay - 1;
  }
  return true;
}

base::Error validateSchemaValue(const jsonValue& value, const jsonValue& schema,
                                const SchemaDefinitions& defs, int level) {
  if (level > kMaxSchemaLevel) return fail("schema nesting rejected");
  if (schema.kind != jsonKind::kObject) return fail("schema node rejected");
  if (const jsonValue* ref = member(schema, "$ref"); ref && ref->kind == jsonKind::kString) {
    constexpr std::string_view kPrefix = "#/$defs/";
    if (!ref->text.starts_with(kPrefix)) return fail("external schema reference rejected");
    const std::string* text =
        defs ? defs(std::string_view(ref->text).substr(kPrefix.size())) : nullptr;
    if (!text) return fail("schema reference unavailable");
    auto def = schemaOf(*text);
    if (!def) return def.error();
    return validateSchemaValue(value, **def, defs, level + 1);
  }
  if (const jsonValue* alternatives = member(schema, "oneOf");
      alternatives && alternatives->kind == jsonKind::kArray) {
    int passed = 0;
    for (const auto& alt : alternatives->elements) {
      if (!validateSchemaValue(value, alt, defs, level + 1)) ++passed;
    }
    if (passed != 1) return fail("schema alternative rejected");
  }
  if (const jsonValue* c = member(schema, "const"); c && !schemaValuesEqual(value, *c)) {
    return fail("schema constant rejected");
  }
  if (const jsonValue* e = member(schema, "enum"); e && e->kind == jsonKind::kArray) {
    if (std::none_of(e->elements.begin(), e->elements.end(),
                     [&](const jsonValue& x) { return schemaValuesEqual(value, x); })) {
      return fail("schema enum rejected");
    }
  }
  const jsonValue* type = member(schema, "type");
  if (!type || type->kind != jsonKind::kString || type->text.empty()) {
    return value.kind == jsonKind::kString ? validateSchemaString(value, schema) : base::Error();
  }
  const std::string& t = type->text;
  if (t == "string") {
    if (value.kind != jsonKind::kString) return fail("schema string required");
    return validateSchemaString(value, schema);
  }
  if (t == "number" || t == "integer") {
    if (value.kind != jsonKind::kNumber) return fail("schema number required");
    if (t == "integer") {
      auto v = schemaRat(value.numberText);
      if (!v || !schemaNumberIsInteger(*v)) return fail("schema number required");
    }
    return validateSchemaNumber(value, schema, t == "integer");
  }
  if (t == "boolean") {
    return value.kind == jsonKind::kBool ? base::Error() : fail("schema boolean required");
  }
  if (t == "object") {
    if (value.kind != jsonKind::kObject) return fail("schema object required");
    return validateSchemaObject(value, schema, defs, level);
  }
  if (t == "array") {
    if (value.kind != jsonKind::kArray) return fail("schema array required");
    return validateSchemaArray(value, schema, defs, level);
  }
  return fail("unsupported schema type");
}

std::string_view ContractDocument() { return embedded::kContractDocument; }

namespace {

// The contract is larger than one bounded value; only its "$defs" members
// are read, each as raw text.
struct contractDocument {
  std::map<std::string, cspwire::JSONRaw> Defs;
  std::string Schema, ID, Title;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&contractDocument::Schema>("$schema"),
                                cspwire::JSONMember<&contractDocument::ID>("$id"),
                                cspwire::JSONMember<&contractDocument::Title>("title"),
                                cspwire::JSONMember<&contractDocument::Defs>("$defs"));
  }
};

// The compiled-in document never changes, so it is read once, on first use
// (a static's initialisation is safe across threads), and only read after.
// Null when it does not decode.
const contractDocument* builtInContract() {
  static const std::optional<contractDocument> contract = []() -> std::optional<contractDocument> {
    contractDocument c;
    if (cspwire::DecodeJSONObjectWithin(embedded::kContractDocument, 1 << 20, 1 << 16, c)) {
      return std::nullopt;
    }
    return c;
  }();
  return contract ? &*contract : nullptr;
}

}  // namespace

base::Error ValidateContract(std::string_view definition, std::string_view payload) {
  const contractDocument* contract = builtInContract();
  if (!contract) return fail("agent contract unavailable");
  auto def = contract->Defs.find(std::string(definition));
  if (def == contract->Defs.end()) return fail("agent contract definition unavailable");
  const SchemaDefinitions lookup = [contract](std::string_view name) -> const std::string* {
    auto it = contract->Defs.find(std::string(name));
    return it == contract->Defs.end() ? nullptr : &it->second.Text;
  };
  auto value = decodeSchemaJSON(payload);
  auto schema = schemaOf(def->second.Text);
  if (!value || !schema || validateSchemaValue(*value, **schema, lookup, 0)) {
    return fail("agent contract payload rejected");
  }
  return {};
}

base::Error Registry::ValidateArguments(std::string_view operation,
                                        std::string_view arguments) const {
  auto op = FindOperation(operation);
  if (!op) return fail("agent operation unavailable");
  auto schemaText = Definitions.find(op->Schema);
  if (schemaText == Definitions.end()) return fail("agent operation schema unavailable");
  auto value = decodeSchemaJSON(arguments);
  if (!value) return fail("agent operation arguments rejected");
  auto schema = schemaOf(schemaText->second.Text);
  if (!schema) return fail("agent operation schema rejected");
  if (validateSchemaValue(*value, **schema, definitionLookup(), 0)) {
    return fail("agent operation arguments rejected");
  }
  return {};
}

base::Error Registry::ValidateCompletedResponse(std::string_view operation,
                                                std::string_view result) const {
  auto op = FindOperation(operation);
  auto schemaText =
      op && !op->ResponseSchema.empty() ? Definitions.find(op->ResponseSchema) : Definitions.end();
  if (schemaText == Definitions.end()) return fail("agent operation response schema unavailable");
  auto value = decodeSchemaJSON(result);
  auto schema = schemaOf(schemaText->second.Text);
  if (!value || !schema || validateSchemaValue(*value, **schema, definitionLookup(), 0)) {
    return fail("agent operation response rejected");
  }
  return {};
}

SchemaDefinitions Registry::definitionLookup() const {
  return [this](std::string_view name) -> const std::string* {
    auto it = Definitions.find(std::string(name));
    return it == Definitions.end() ? nullptr : &it->second.Text;
  };
}

}  // namespace agentapi
