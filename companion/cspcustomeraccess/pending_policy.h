// A verified reservation of either kind waiting, between the Join and the
// first application channel, as one value: the Join runtime, the local
// consent step and the application initialization use it without knowing the
// kind.
//
// Kinds: 0 no current policy, 1 registered (ReservedPolicy), 2 installation
// (InstallationReservedPolicy). A policy is well formed only with exactly the
// reservation of its kind present; anything else is never current. A
// PendingPolicy holds no state of its own and is current exactly while its
// reservation is; every operation checks that first:
//   RequireCurrent       the reservation's own error (lease ended, clock);
//   Constrain, TargetCommitMessage, Registered, Installation
//                        ErrProofRejected when not current;
//   Kind                 0 when not current;
//   SHA256               32 zero bytes when not current.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include "companion/cspcustomeraccess/installation.h"
#include "companion/cspcustomeraccess/verifier.h"

namespace cspcustomeraccess {

using PendingPolicyKind = std::uint8_t;
inline constexpr PendingPolicyKind kNoPendingPolicy = 0;
inline constexpr PendingPolicyKind kRegisteredPendingPolicy = 1;
inline constexpr PendingPolicyKind kInstallationPendingPolicy = 2;

class PendingPolicy {
 public:
  PendingPolicy() = default;
  PendingPolicy(PendingPolicyKind kind, std::shared_ptr<const ReservedPolicy> registered,
                std::shared_ptr<const InstallationReservedPolicy> installation)
      : kind_(kind), registered_(std::move(registered)), installation_(std::move(installation)) {}

  base::Error RequireCurrent() const;
  PendingPolicyKind Kind() const;
  base::Result<ReservedPolicy> Registered() const;
  base::Result<InstallationReservedPolicy> Installation() const;
  base::Result<std::tuple<bool, std::string>> Constrain(bool agent, std::string_view media) const;
  Digest SHA256() const;
  base::Result<std::tuple<std::string, base::Bytes>> TargetCommitMessage(
      bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
      const Digest& nativeBinding) const;

  std::string String() const { return "pending runtime policy [redacted]"; }

 private:
  PendingPolicyKind kind_ = kNoPendingPolicy;
  std::shared_ptr<const ReservedPolicy> registered_;
  std::shared_ptr<const InstallationReservedPolicy> installation_;
};
void PrintTo(const PendingPolicy& p, std::ostream* os);
std::ostream& operator<<(std::ostream& os, const PendingPolicy& p);

// Kind 1 holding a copy of `policy`.
PendingPolicy RegisteredPendingPolicy(const ReservedPolicy& policy);
// Kind 2 holding a copy of `policy`; ErrProofRejected when it has no time left.
base::Result<PendingPolicy> InstallationPendingPolicy(const InstallationReservedPolicy& policy);

}  // namespace cspcustomeraccess
