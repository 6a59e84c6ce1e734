// Whether a vault root was left by a create that never finished, asked
// before opening: a package's first start that was killed on its way is
// still its first start.
#pragma once

#include <string_view>

namespace cspvault {

// True when `root` is there but holds no head, so no create finished in it:
// a create was killed on its way (most often in its key derivation) or is
// still running elsewhere. Such a root is no vault yet; a caller that may
// create one calls Store::Create, which removes what an unfinished create
// left, where Store::Open reports ErrIncompleteVault. Read without the root
// lock and without following a link at the head; Create and Open decide
// again under the lock. False for an absent root and when the head cannot be
// looked up for any other reason than its absence.
bool CreateUnfinished(std::string_view root);

}  // namespace cspvault
