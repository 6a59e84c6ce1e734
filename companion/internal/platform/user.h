// The user the process acts as.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace platform {

// The process's effective user id: the owner of every object it creates.
uid_t EffectiveUser();

// The user, when the process acts as its own user: its real, effective and
// file-system user ids agree. A set-user-id program, or a thread that switched
// its file-system identity to another user's, is refused with
// ErrForeignIdentity, because what it seals or reads would not be its own.
base::Result<uid_t> OwnUser();

inline const base::FixedError ErrForeignIdentity{"process is acting under another user's identity"};

}  // namespace platform
