// The companion's identity lines, as the local start shows them after the
// package is open:
//   Companion ID: 123 456 789
//   Name: <display name>
//   Realm: <realm>
//   Fingerprint: <52 base32 characters>
// then the build identity (build_identity.h).
#pragma once

#include <ostream>

#include "companion/cspidentity/binding.h"

namespace qscompanion {

void printIdentity(std::ostream& out, const cspidentity::Binding& identity);

}  // namespace qscompanion
