#include "companion/cmd/qs-companion/flags.h"

namespace qscompanion {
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

}  // namespace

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
    *f.text = std::string(value);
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
    if (!f.boolean) out << " string";
    out << "\n    \t" << f.usage;
    if (!f.boolean && !f.defaultValue.empty()) out << " (default \"" << f.defaultValue << "\")";
    if (f.boolean && f.defaultValue == "true") out << " (default true)";
    out << "\n";
  }
}

}  // namespace qscompanion
