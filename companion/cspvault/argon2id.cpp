#include "companion/cspvault/argon2id.h"

#include <argon2.h>

namespace cspvault {

base::Result<base::SecretBytes> Argon2id(base::ByteView password, base::ByteView salt,
                                         std::uint32_t passes, std::uint32_t memoryKiB,
                                         std::uint32_t lanes, std::size_t outputSize) {
  base::SecretBytes out(outputSize);
  int rc = argon2id_hash_raw(passes, memoryKiB, lanes, password.data(), password.size(),
                             salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK)
    return base::Fail(base::Wrap(base::Error::New(argon2_error_message(rc)), "argon2id"));
  return out;
}

}  // namespace cspvault
