// The companion identity as a reader gets it: the 64-byte Ed25519 private
// key (seed ‖ public key) and the identity binding that names it. Every
// reader owns its copy; the key is wiped when the value goes (or at once
// with PrivateKey.Clear()).
#pragma once

#include <ostream>

#include "base/bytes.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspidentity/public_id.h"

namespace cspcompanionrecords {

struct CompanionIdentityMaterial {
  base::SecretBytes PrivateKey;  // 64 bytes
  cspidentity::Binding Binding;
};

// The public ID and "[redacted]" only.
inline void PrintTo(const CompanionIdentityMaterial& m, std::ostream* os) {
  *os << "Companion identity material " << m.Binding.PublicID << " [redacted]";
}

}  // namespace cspcompanionrecords
