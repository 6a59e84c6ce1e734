// The stage folder of one served offer: made with mkdtemp as
// "qs-virtual-file-stage-XXXXXX" in $TMPDIR (else /tmp), mode 0700, and
// removed with everything in it by a walk that never follows a link: every
// entry is removed with unlinkat relative to its opened parent folder.
#pragma once

#include <string>

#include "base/error.h"

namespace virtualfilebridge {

base::Result<std::string> CreateStage();

// Removes the folder and its contents; a link inside is removed, never
// followed. Errors: the first failure met (the walk goes on past it).
base::Error RemoveStage(const std::string& path);

}  // namespace virtualfilebridge
