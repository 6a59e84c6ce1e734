#include "companion/internal/platform/user.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace platform {

uid_t EffectiveUser() { return ::geteuid(); }

base::Result<uid_t> OwnUser() {
  uid_t real = ::getuid();
  uid_t effective = ::geteuid();
  // An invalid id changes nothing and returns this thread's current fsuid.
  uid_t fileSystem = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
  if (real != effective || fileSystem != effective) return base::Fail(ErrForeignIdentity);
  return effective;
}

}  // namespace platform
