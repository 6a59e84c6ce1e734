// The one command-line flag parser of the program's commands.
//
// Every command that takes flags ("console", "product-host", "registry-time",
// "product-window", "developer-web-ui") parses them the same way:
//   - "-name value" and "--name value", or "-name=value" / "--name=value";
//   - a boolean flag takes no value ("-name"), or "=true" / "=false" (also
//     "1", "0", "t", "f", "TRUE", "FALSE", "True", "False");
//   - an integer flag takes a decimal value with an optional sign, or one
//     with a base prefix ("0x", "0o" or a leading "0", "0b");
//   - parsing stops at the first error, at "--" (which is consumed), at "-"
//     alone and at the first argument that does not begin with "-"; what is
//     left is Args();
//   - "-h" and "-help" ask for the usage unless such a flag is defined
//     (ErrHelp).
// The texts of the errors follow the common form ("flag provided but not
// defined: -x", "flag needs an argument: -x", "invalid boolean value \"v\" for
// -x: parse error", "invalid value \"v\" for flag -x: parse error" (or
// ": value out of range"), "bad flag syntax: ---x"). Where a command shows usage, the
// message and then the usage text go to the writer given at construction;
// with none, nothing is written. Each command decides what a parse error
// turns into.
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace commandbase {

// Every parse error carries this identity (base::Is).
inline const base::FixedError ErrFlagParse{"flag parse error"};
// "-h" or "-help" without such a flag.
inline const base::FixedError ErrHelp{"flag: help requested"};

class FlagSet {
 public:
  // `usageOut` receives the error message and the usage; null writes nothing.
  FlagSet(std::string name, std::ostream* usageOut) : name_(std::move(name)), out_(usageOut) {}

  // Defines a text flag; `target` is set to the default at once.
  void String(std::string_view name, std::string* target, std::string_view defaultValue,
              std::string_view usage);
  // Defines a boolean flag; `target` is set to the default at once.
  void Bool(std::string_view name, bool* target, bool defaultValue, std::string_view usage);
  // Defines an integer flag; `target` is set to the default at once.
  void Int(std::string_view name, long* target, long defaultValue, std::string_view usage);

  // Parses `args` (the arguments after the command word). Errors: ErrHelp, or
  // an error with ErrFlagParse's identity and the message above.
  base::Error Parse(std::span<const std::string> args);

  // The arguments left after the flags.
  std::span<const std::string> Args() const { return rest_; }

  // "Usage of NAME:" and one entry per flag in name order.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    bool boolean = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string defaultValue;
    std::string usage;
    long* integer = nullptr;
  };
  base::Error fail(std::string message);
  // One flag at args[i]; returns false when parsing ends there.
  bool parseOne(std::span<const std::string> args, std::size_t& i, base::Error& err);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace commandbase
