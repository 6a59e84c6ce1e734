// The companion identity as the open portable package reads it: the
// companion's identity binding and its 64-byte Ed25519 private key (seed
// followed by public key). Every reader gets its own copy and wipes the key
// once it has used it (a reader that needs only the binding wipes it at once).
#pragma once

#include "base/bytes.h"
#include "companion/cspidentity/binding.h"

namespace cspcompanionruntime {

struct CompanionIdentityMaterial {
  cspidentity::Binding binding;
  base::SecretBytes privateKey;
};

}  // namespace cspcompanionruntime
