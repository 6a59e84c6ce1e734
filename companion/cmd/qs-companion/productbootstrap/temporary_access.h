// The temporary bootstrap material and the local access file that shows it.
//
// The access file is one JSON object with the members "computer_id",
// "expires_at" (RFC 3339 in UTC, whole seconds), "password_file" and
// "relay_address", in name order, created exclusively and owner-only: an
// existing file is never replaced.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspwormhole/time.h"

namespace productbootstrap {

inline const base::FixedError ErrAccessDisplay{"local Companion access display unavailable"};

// The material of a temporary bootstrap; the product bootstrap fills these
// fields and leaves the temporary OPAQUE session's own ones to it.
struct temporaryOPAQUEMaterial {
  std::string runRoot;       // the temporary directory
  std::string passwordFile;  // its "password" file
  std::string computerID;
  std::string relayAddress;
  cspwormhole::Time expiresAt;
};

// The instant in UTC to the second, fractions dropped ("2026-12-27T17:30:00Z").
std::string rfc3339Seconds(cspwormhole::Time t);

// The access file's JSON for `material`.
std::string encodeTemporaryAccess(const temporaryOPAQUEMaterial& material);

// Writes the access file at `path`. Any failure (no expiry, an existing
// file, a write error): ErrAccessDisplay.
base::Error publishMobileTemporaryAccess(std::string_view path,
                                         const temporaryOPAQUEMaterial& material);

}  // namespace productbootstrap
