#include "companion/cspfeature/gate.h"

namespace cspfeature {

base::Error Gate::Require(MutationMode mode) const {
  if (mode == 0 || mode != mode_) return ErrMutationPath;
  return base::Error();
}

MutationMode Mode(const Gate* gate) { return gate == nullptr ? 0 : gate->Mode(); }

base::Error Require(const Gate* gate, MutationMode mode) {
  if (gate == nullptr) return ErrMutationPath;
  return gate->Require(mode);
}

}  // namespace cspfeature
