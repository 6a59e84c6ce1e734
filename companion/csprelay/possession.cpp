#include "companion/csprelay/possession.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/csprelay/errors.h"

namespace csprelay {

base::Result<std::shared_ptr<PossessionCapability>> NewPossessionCapability(
    base::ByteView privateKey, const cspidentity::Binding& binding) {
  if (binding.Validate()) return base::Fail(ErrChannelUnavailable);
  if (privateKey.size() != base::crypto::kEd25519PrivateKeySize ||
      binding.IdentityKey.size() != base::crypto::kEd25519PublicKeySize)
    return base::Fail(ErrChannelUnavailable);
  if (!base::crypto::ConstantTimeEqual(privateKey.subspan(32), binding.IdentityKey.view()))
    return base::Fail(ErrChannelUnavailable);
  return std::shared_ptr<PossessionCapability>(
      new PossessionCapability(base::SecretBytes(privateKey), binding));
}

base::Result<cspidentity::Binding> PossessionCapability::requesterBinding(
    const base::Context& ctx) {
  if (ctx.Done()) return base::Fail(ErrChannelUnavailable);
  std::lock_guard lock(mu_);
  if (closed_ || private_.size() != base::crypto::kEd25519PrivateKeySize || ctx.Done())
    return base::Fail(ErrChannelUnavailable);
  return binding_;
}

base::Result<Signature> PossessionCapability::sign(const base::Context& ctx,
                                                   base::ByteView message) {
  if (ctx.Done() || message.empty()) return base::Fail(ErrChannelUnavailable);
  std::lock_guard lock(mu_);
  if (closed_ || private_.size() != base::crypto::kEd25519PrivateKeySize || ctx.Done())
    return base::Fail(ErrChannelUnavailable);
  auto signature = base::crypto::Ed25519Sign(private_.view(), message);
  if (!signature) return base::Fail(ErrChannelUnavailable);
  if (ctx.Done()) {
    base::Wipe(base::MutableByteView(*signature));
    return base::Fail(ErrChannelUnavailable);
  }
  return *signature;
}

void PossessionCapability::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  private_.Clear();
  binding_ = cspidentity::Binding();
}

}  // namespace csprelay
