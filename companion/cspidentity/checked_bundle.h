// A registry trust bundle held for checks at several times.
//
//   const CheckedBundle held(bundle);              // the form, checked once
//   if (!held.CurrentAt(now)) return Refuse();     // at every later use
//
// RegistryTrustBundle::ValidateAt(now, its own Revision) reads `now` only to
// ask whether the preferred key's window holds it; every other check (the
// domain, audience, revision, the keys' form, their ids' digests, duplicates)
// reads the bundle alone. So those run once, when the bundle is copied in
// here (a private copy that cannot change since), and CurrentAt reads only
// the window: CurrentAt(now) is true exactly when
// bundle().ValidateAt(now, bundle().Revision) passes. The value is immutable
// and may be read by any number of tasks at once.
#pragma once

#include <cstdint>

#include "base/wall_time.h"
#include "companion/cspidentity/registry_trust.h"

namespace cspidentity {

class CheckedBundle {
 public:
  CheckedBundle() = default;  // holds no bundle; never current
  explicit CheckedBundle(RegistryTrustBundle bundle);
  // Copied, never moved from: the judgement must stay with the bundle it was
  // made from, so a move copies and leaves the source whole.
  CheckedBundle(const CheckedBundle&) = default;
  CheckedBundle& operator=(const CheckedBundle&) = default;

  const RegistryTrustBundle& bundle() const { return bundle_; }
  bool CurrentAt(base::WallTime now) const;

 private:
  RegistryTrustBundle bundle_;
  bool formValid_ = false;
  std::uint64_t preferredNotBeforeMS_ = 0;
  std::uint64_t preferredNotAfterMS_ = 0;
};

}  // namespace cspidentity
