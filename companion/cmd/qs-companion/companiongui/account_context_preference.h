// The per-account file that remembers the account context last chosen in the
// product window: "data/account-context-" + hex(SHA-256(subject)) + ".json"
// below the package root, holding exactly {"kind":"...","id":"..."} (no
// trailing newline, at most 1024 bytes), owner-only.
//
// A file that is not exactly such an object (an extra or repeated member,
// another kind, an id that is not the 36-character lower-case form, trailing
// data, more than 1024 bytes, not owner-only) is never repaired or ignored:
// reading and writing fail until it is valid again. Writes go through
// ".account-context-" + 32 hex digits + ".tmp" and a rename, so a crash leaves
// the old or the new bytes. Stateless; any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace companiongui {

// Every failure of the three functions below.
inline const base::FixedError ErrAccountContextPreference{
    "local account context preference unavailable"};

inline constexpr std::size_t kAccountContextPreferenceBound = 1024;
inline constexpr std::string_view kAccountContextTempPrefix = ".account-context-";

struct customerContextRef {
  std::string kind;  // "private" or "company"
  std::string id;    // 36 characters: lower-case hex with "-" at 8, 13, 18, 23
  friend bool operator==(const customerContextRef&, const customerContextRef&) = default;
};

// True for a kind and id the file may hold.
bool validCustomerContextRef(std::string_view kind, std::string_view id);

// The file's path for `subject` (1 to 1024 bytes of UTF-8 without control
// characters) below `root` (absolute and clean), whose "data" directory must
// exist; both must be directories and not links, and "data" is created or
// checked owner-only.
base::Result<std::string> customerContextPreferencePath(std::string_view root,
                                                        std::string_view subject);

// The saved reference, or none when there is no file.
base::Result<std::optional<customerContextRef>> readCustomerContextPreference(
    std::string_view root, std::string_view subject);

// Saves the reference after checking that an existing file still reads back
// as an owner-only file.
base::Error writeCustomerContextPreference(std::string_view root, std::string_view subject,
                                           std::string_view kind, std::string_view id,
                                           base::Random& random = base::SystemRandom());

}  // namespace companiongui
