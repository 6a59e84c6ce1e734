#include "companion/e2ee/process_json.h"

#include <cmath>
#include <set>

namespace e2ee {
namespace {

void SkipSpace(std::string_view t, std::size_t& i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// On text already known to be valid JSON: the end of the value at i.
std::size_t SkipValue(std::string_view t, std::size_t i) {
  if (t[i] == '"') {
    for (++i;;) {
      const std::size_t q = t.find('"', i);
      std::size_t slashes = 0;
      while (t[q - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return q + 1;  // not escaped
      i = q + 1;
    }
  }
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (;; ++i) {
      const char c = t[i];
      if (c == '"') {
        i = SkipValue(t, i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
  }
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' &&
         t[i] != '\n' && t[i] != '\r')
    ++i;
  return i;
}

// Printable ASCII without escapes: a member name that reads as itself.
bool PlainASCII(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

std::optional<std::int64_t> AsInteger(const base::ClassicValue* v) {
  if (v == nullptr || v->AsNumber() == nullptr) return std::nullopt;
  const double d = *v->AsNumber();
  if (std::trunc(d) != d || std::fabs(d) > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

}  // namespace

std::optional<LenientObject> LenientObject::Read(std::string_view text) {
  return Read(std::string(text));
}

std::optional<LenientObject> LenientObject::Read(std::string&& text) {
  auto value = base::ReadClassicJSON(text);
  if (!value || value->AsObject() == nullptr) return std::nullopt;
  LenientObject out;
  out.root_ = std::make_shared<const base::ClassicValue>(std::move(*value));
  out.object_ = out.root_->AsObject();
  out.text_ = std::make_shared<const std::string>(std::move(text));
  out.IndexRaw(*out.text_);
  return out;
}

std::optional<LenientObject> LenientObject::Member(std::string_view name) const {
  const base::ClassicValue* value = Find(name);
  if (value == nullptr || value->AsObject() == nullptr) return std::nullopt;
  LenientObject out;
  out.root_ = root_;  // the member lives in the same parse: nothing is copied
  out.object_ = value->AsObject();
  out.text_ = text_;
  out.IndexRaw(Raw(name));
  return out;
}

void LenientObject::IndexRaw(std::string_view t) {
  // The text has been read as one object already, so it is valid JSON.
  std::size_t i = 0;
  SkipSpace(t, i);
  ++i;  // '{'
  for (;;) {
    SkipSpace(t, i);
    if (t[i] == '}') break;
    const std::size_t nameEnd = SkipValue(t, i);
    const std::string_view quoted = t.substr(i, nameEnd - i);
    std::string name;
    if (PlainASCII(quoted.substr(1, quoted.size() - 2))) {
      name.assign(quoted.substr(1, quoted.size() - 2));
    } else if (auto decoded = base::ReadClassicJSON(quoted); decoded && decoded->AsString()) {
      name = *decoded->AsString();
    }
    i = nameEnd;
    SkipSpace(t, i);
    ++i;  // ':'
    SkipSpace(t, i);
    const std::size_t valueEnd = SkipValue(t, i);
    raw_.emplace_back(std::move(name), t.substr(i, valueEnd - i));
    i = valueEnd;
    SkipSpace(t, i);
    if (t[i] == ',') ++i;
  }
}

const base::ClassicValue* LenientObject::Find(std::string_view name) const {
  return object_->Find(name, base::ClassicMatch::kIgnoreCase);
}

std::string_view LenientObject::Raw(std::string_view name) const {
  for (auto it = raw_.rbegin(); it != raw_.rend(); ++it) {
    if (base::ClassicNamesEqualFold(it->first, name)) return it->second;
  }
  return {};
}

std::string LenientObject::String(std::string_view name) const {
  const auto* v = Find(name);
  return v ? v->StringOr() : std::string();
}

std::optional<std::int64_t> LenientObject::Integer(std::string_view name) const {
  return AsInteger(Find(name));
}

std::optional<ExactObject> ExactObject::Read(std::string_view text) {
  auto object = base::ReadClassicObject(text);
  if (!object) return std::nullopt;
  std::set<std::string_view> names;
  for (const auto& m : object->Members()) {
    if (!names.insert(m.name).second) return std::nullopt;
  }
  ExactObject out;
  out.object_ = std::move(*object);
  return out;
}

const std::string* ExactObject::String(std::string_view name) const {
  const auto* v = object_.Find(name);
  return v ? v->AsString() : nullptr;
}

std::optional<bool> ExactObject::Bool(std::string_view name) const {
  const auto* v = object_.Find(name);
  if (v == nullptr || v->AsBool() == nullptr) return std::nullopt;
  return *v->AsBool();
}

std::optional<std::uint64_t> ExactObject::Unsigned(std::string_view name) const {
  auto i = AsInteger(object_.Find(name));
  if (!i || *i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*i);
}

}  // namespace e2ee
