#include "companion/cspcustomeraccess/pending_policy.h"

namespace cspcustomeraccess {

base::Error PendingPolicy::RequireCurrent() const {
  if (kind_ == kRegisteredPendingPolicy && registered_ && !installation_)
    return registered_->RequireCurrent();
  if (kind_ == kInstallationPendingPolicy && installation_ && !registered_)
    return installation_->RequireCurrent();
  return ErrProofRejected;
}

PendingPolicyKind PendingPolicy::Kind() const {
  return RequireCurrent() ? kNoPendingPolicy : kind_;
}

base::Result<ReservedPolicy> PendingPolicy::Registered() const {
  if (RequireCurrent() || kind_ != kRegisteredPendingPolicy) return base::Fail(ErrProofRejected);
  return *registered_;
}

base::Result<InstallationReservedPolicy> PendingPolicy::Installation() const {
  if (RequireCurrent() || kind_ != kInstallationPendingPolicy) return base::Fail(ErrProofRejected);
  return *installation_;
}

base::Result<std::tuple<bool, std::string>> PendingPolicy::Constrain(bool agent,
                                                                     std::string_view media) const {
  if (RequireCurrent()) return base::Fail(ErrProofRejected);
  return kind_ == kRegisteredPendingPolicy ? registered_->Constrain(agent, media)
                                           : installation_->Constrain(agent, media);
}

Digest PendingPolicy::SHA256() const {
  if (RequireCurrent()) return Digest{};
  return kind_ == kRegisteredPendingPolicy ? registered_->SHA256() : installation_->SHA256();
}

base::Result<std::tuple<std::string, base::Bytes>> PendingPolicy::TargetCommitMessage(
    bool agent, std::string_view media, const TimeBounds& bounds, base::Duration backdate,
    const Digest& nativeBinding) const {
  if (RequireCurrent()) return base::Fail(ErrProofRejected);
  return kind_ == kRegisteredPendingPolicy
             ? registered_->TargetCommitMessage(agent, media, bounds, backdate, nativeBinding)
             : installation_->TargetCommitMessage(agent, media, bounds, backdate, nativeBinding);
}

void PrintTo(const PendingPolicy& p, std::ostream* os) { *os << p.String(); }
std::ostream& operator<<(std::ostream& os, const PendingPolicy& p) { return os << p.String(); }

PendingPolicy RegisteredPendingPolicy(const ReservedPolicy& policy) {
  return PendingPolicy(kRegisteredPendingPolicy, std::make_shared<const ReservedPolicy>(policy),
                       nullptr);
}

base::Result<PendingPolicy> InstallationPendingPolicy(const InstallationReservedPolicy& policy) {
  if (!policy.proof().remaining()) return base::Fail(ErrProofRejected);
  return PendingPolicy(kInstallationPendingPolicy, nullptr,
                       std::make_shared<const InstallationReservedPolicy>(policy));
}

}  // namespace cspcustomeraccess
