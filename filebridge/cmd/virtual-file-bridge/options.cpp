#include <string_view>

#include "filebridge/cmd/virtual-file-bridge/program.h"

namespace virtualfilebridge {
namespace {

bool ParseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (v == f) return out = false, true;
  return false;
}

}  // namespace

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tprivate local file API connection JSON\n"
         "  -helper string\n"
         "    \tbundled Windows virtual-file OLE helper\n"
         "  -watch\n"
         "    \tdevelopment only: follow new remote file offers until interrupted\n";
}

base::Result<Options> ParseOptions(std::span<const std::string> args) {
  Options o;
  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return base::Fail(base::Error::New("bad flag syntax: " + std::string(s)));
    ++i;
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "watch") {
      bool on = true;
      if (hasValue && !ParseBool(value, on))
        return base::Fail(base::Error::New("invalid boolean value \"" + std::string(value) +
                                           "\" for -watch: parse error"));
      o.Watch = on;
      continue;
    }
    if (name != "config" && name != "helper") {
      if (name == "h" || name == "help") return base::Fail(ErrHelpRequested);
      return base::Fail(base::Error::New("flag provided but not defined: -" + std::string(name)));
    }
    if (!hasValue) {
      if (i >= args.size())
        return base::Fail(base::Error::New("flag needs an argument: -" + std::string(name)));
      value = args[i++];
    }
    (name == "config" ? o.Config : o.Helper) = std::string(value);
  }
  return o;
}

std::string Text(const base::Error& err) { return err ? err.Message() : "<nil>"; }

}  // namespace virtualfilebridge
