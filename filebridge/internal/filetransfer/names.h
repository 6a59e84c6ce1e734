// The rules for one destination name on a target system.
//
// The bridge uses them with the Windows rules (`OS` "windows", case
// insensitive, limit 255) on Linux as well: the helper that pastes the files
// follows the Windows contract, and a name valid under the Windows rules is
// valid on Linux too, so the stricter rules keep every planned name usable on
// both.
//
//   filetransfer::NameRules windows{"windows", true, 255};
//   windows.Suggest("con.txt")   -> {"_con.txt", kReasonInvalidName}
//   windows.Suggest("report.pdf") -> {"report.pdf", ""}          (valid)
//   windows.Key("Ä.TXT") == windows.Key("ä.txt")
//
// Texts are UTF-8; a byte that is not part of valid UTF-8 is read as U+FFFD.
// Unicode normalisation and case mapping come from ICU.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace filetransfer {

// The reasons of the questions the name engine asks.
inline constexpr std::string_view kReasonInvalidName =
    "Dateiname entspricht nicht den Regeln des Zielsystems";
inline constexpr std::string_view kReasonCollision = "Zielnamen kollidieren";
// The name given to a name that is empty, "." or ".." once cleaned.
inline constexpr std::string_view kFallbackName = "Unbenannt";

struct Suggestion {
  std::string Name;    // the proposal; the input itself when it is valid
  std::string Reason;  // empty when the input is valid, else kReasonInvalidName
};

struct NameRules {
  // "windows": the Windows rules; "darwin": the colon is forbidden too; any
  // other value: the general rules only.
  std::string OS;
  // Names that differ only in letter case collide.
  bool CaseInsensitive = false;
  // The longest name; 0 means 255. Counted in UTF-16 code units for
  // "windows" (a character above U+FFFF counts 2), else in UTF-8 bytes.
  std::int64_t MaxBytes = 0;

  // The comparison key: NFC, then (CaseInsensitive) the simple lower-case
  // mapping of each character.
  std::string Key(std::string_view name) const;

  // The valid name closest to `name`: forbidden characters (NUL, "/",
  // controls; for "windows" also \ < > : " | ? *; for "darwin" ":") become
  // "_", the result is put in NFC, for "windows" trailing spaces and full
  // stops go, an empty, "." or ".." result becomes kFallbackName, a Windows
  // device name (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9, LPT1-9 before
  // the first full stop, any case) gets "_" in front for "windows", and the
  // name is cut to the limit one whole character at a time.
  Suggestion Suggest(std::string_view name) const;

  // The limit in force (MaxBytes, or 255 when it is 0).
  std::int64_t Limit() const { return MaxBytes == 0 ? 255 : MaxBytes; }
  // The length of `name` in the unit of the target system.
  std::int64_t Length(std::string_view name) const;
};

// The numbered keep-both name for attempt n: stem + " (n)" + extension (the
// extension is the last component's text from its last full stop on; a
// leading full stop alone starts no extension), shortened to the limit from
// the end of the stem, then of the extension, and made valid by Suggest.
// Empty when no candidate fits the limit.
std::string keepBothWithinRules(std::string_view name, int n, const NameRules& rules);

}  // namespace filetransfer
