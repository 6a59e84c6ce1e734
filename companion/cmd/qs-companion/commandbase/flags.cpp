#include "companion/cmd/qs-companion/commandbase/flags.h"

#include <charconv>
#include <limits>

namespace commandbase {
namespace {

bool ParseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

enum class IntParse { kOK, kSyntax, kRange };

// A signed integer in the usual source forms: decimal, or with a base prefix
// (0x hexadecimal, 0o or a leading 0 octal, 0b binary).
IntParse ParseInt(std::string_view v, long& out) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 1 && v[0] == '0') {
    const char p = v[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      v.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      v.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      v.remove_prefix(2);
    } else {
      base = 8;
      v.remove_prefix(1);
    }
  }
  // Signs are taken above only; from_chars would take a second "-".
  if (v.empty() || v[0] == '-' || v[0] == '+') return IntParse::kSyntax;
  unsigned long magnitude = 0;
  const char* last = v.data() + v.size();
  auto [ptr, ec] = std::from_chars(v.data(), last, magnitude, base);
  if (ec == std::errc::result_out_of_range) return IntParse::kRange;
  if (ec != std::errc() || ptr != last) return IntParse::kSyntax;
  constexpr unsigned long kMax = static_cast<unsigned long>(std::numeric_limits<long>::max());
  if (negative) {
    if (magnitude > kMax + 1) return IntParse::kRange;
    out = magnitude == kMax + 1 ? std::numeric_limits<long>::min() : -static_cast<long>(magnitude);
  } else {
    if (magnitude > kMax) return IntParse::kRange;
    out = static_cast<long>(magnitude);
  }
  return IntParse::kOK;
}

}  // namespace

void FlagSet::Int(std::string_view name, long* target, long defaultValue, std::string_view usage) {
  *target = defaultValue;
  Flag f;
  f.integer = target;
  f.defaultValue = std::to_string(defaultValue);
  f.usage = std::string(usage);
  flags_[std::string(name)] = std::move(f);
}

void FlagSet::String(std::string_view name, std::string* target, std::string_view defaultValue,
                     std::string_view usage) {
  *target = std::string(defaultValue);
  flags_[std::string(name)] =
      Flag{false, target, nullptr, std::string(defaultValue), std::string(usage)};
}

void FlagSet::Bool(std::string_view name, bool* target, bool defaultValue, std::string_view usage) {
  *target = defaultValue;
  flags_[std::string(name)] =
      Flag{true, nullptr, target, defaultValue ? "true" : "false", std::string(usage)};
}

base::Error FlagSet::fail(std::string message) {
  if (out_ != nullptr) {
    *out_ << message << "\n";
    PrintUsage(*out_);
  }
  return base::Error::Hiding(message, ErrFlagParse);
}

bool FlagSet::parseOne(std::span<const std::string> args, std::size_t& i, base::Error& err) {
  std::string_view a = args[i];
  if (a.size() < 2 || a[0] != '-') return false;
  std::size_t dashes = 1;
  if (a[1] == '-') {
    dashes = 2;
    if (a.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string_view name = a.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    err = fail("bad flag syntax: " + std::string(a));
    return false;
  }
  std::string_view value;
  bool hasValue = false;
  if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    if (name == "help" || name == "h") {
      if (out_ != nullptr) PrintUsage(*out_);
      err = ErrHelp;
      return false;
    }
    err = fail("flag provided but not defined: -" + std::string(name));
    return false;
  }
  Flag& f = it->second;
  if (f.boolean) {
    bool v = true;
    if (hasValue && !ParseBool(value, v)) {
      err = fail("invalid boolean value \"" + std::string(value) + "\" for -" + std::string(name) +
                 ": parse error");
      return false;
    }
    *f.flag = v;
  } else {
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        err = fail("flag needs an argument: -" + std::string(name));
        return false;
      }
      value = args[++i];
    }
    if (f.integer != nullptr) {
      long v = 0;
      switch (ParseInt(value, v)) {
        case IntParse::kOK:
          break;
        case IntParse::kSyntax:
          err = fail("invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) +
                     ": parse error");
          return false;
        case IntParse::kRange:
          err = fail("invalid value \"" + std::string(value) + "\" for flag -" + std::string(name) +
                     ": value out of range");
          return false;
      }
      *f.integer = v;
    } else {
      *f.text = std::string(value);
    }
  }
  ++i;
  return true;
}

base::Error FlagSet::Parse(std::span<const std::string> args) {
  std::size_t i = 0;
  base::Error err;
  while (i < args.size() && parseOne(args, i, err)) {
  }
  if (err) return err;
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << name_ << ":\n";
  for (const auto& [name, f] : flags_) {
    out << "  -" << name;
    if (f.integer != nullptr) {
      out << " int";
    } else if (!f.boolean) {
      out << " string";
    }
    out << "\n    \t" << f.usage;
    if (f.integer != nullptr) {
      if (f.defaultValue != "0") out << " (default " << f.defaultValue << ")";
    } else if (!f.boolean && !f.defaultValue.empty()) {
      out << " (default \"" << f.defaultValue << "\")";
    }
    if (f.boolean && f.defaultValue == "true") out << " (default true)";
    out << "\n";
  }
}

}  // namespace commandbase
