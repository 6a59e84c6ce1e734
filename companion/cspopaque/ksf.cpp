#include "companion/cspopaque/ksf.h"

#include <array>

#include "companion/cspvault/argon2id.h"

namespace cspopaque {

base::Result<base::SecretBytes> Stretch(KsfId ksf, base::ByteView input) {
  if (ksf == KsfId::kIdentity) return base::SecretBytes(input);
  const std::array<std::uint8_t, kArgon2idSaltSize> salt{};
  return cspvault::Argon2id(input, salt, kArgon2idPasses, kArgon2idMemoryKiB, kArgon2idLanes,
                            kArgon2idOutputSize);
}

}  // namespace cspopaque
