// The controller policy the product host requires of the open companion.
#pragma once

namespace cspcompanionruntime {
class Runtime;
}  // namespace cspcompanionruntime

namespace producthost {

// True when `runtime` allows the cooperative pilot exactly when it allows
// more than one attachment, or when there is no runtime (null).
bool productHostPolicyConsistent(const cspcompanionruntime::Runtime* runtime);

}  // namespace producthost
