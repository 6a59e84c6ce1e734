// The name rules on arbitrary bytes. The first byte picks the rules (target
// system, case, limit); the rest is the name. Properties:
//   - the proposal is valid by Suggest itself and Suggest keeps it unchanged;
//   - it is never empty and fits the limit (for limits that can hold the
//     fallback name);
//   - it is valid UTF-8 and holds no NUL or "/";
//   - a valid name is returned unchanged with no reason;
//   - Key is stable: the key of a key is the key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/names.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using fuzzsupport::Require;
  fuzzsupport::Input in(data, size);
  const std::uint8_t pick = in.Byte();
  static const char* const kSystems[] = {"windows", "darwin", "linux", "windows"};
  filetransfer::NameRules rules{kSystems[pick & 3], (pick & 4) != 0,
                                (pick & 8) != 0 ? 0 : std::int64_t(9 + (pick >> 4) * 16)};
  const std::string name(fuzzsupport::Text(in.Rest()));

  filetransfer::Suggestion s = rules.Suggest(name);
  filetransfer::Suggestion again = rules.Suggest(s.Name);
  Require(again.Reason.empty() && again.Name == s.Name, "proposal not valid by its own rules");
  Require(!s.Name.empty() && rules.Length(s.Name) <= rules.Limit(), "proposal empty or too long");
  Require(base::ValidUTF8(s.Name), "proposal is not UTF-8");
  Require(s.Name.find('\0') == std::string::npos && s.Name.find('/') == std::string::npos,
          "proposal holds NUL or slash");
  Require(s.Reason.empty() == (s.Name == name), "reason disagrees with the change");
  const std::string key = rules.Key(s.Name);
  Require(rules.Key(key) == key, "key of a key differs");
  return 0;
}
