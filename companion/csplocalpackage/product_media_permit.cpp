// The media owner's permit for a controller on an exact channel: the
// supervisor's signed media session permit over the controller's request,
// re-checked against the Registry authority before it is handed out.
#include <algorithm>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "companion/attachsupervisor/companion_supervisor.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/csplocalpackage/product_runtime_supervisor.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspwire/cbor.h"
#include "companion/turnaccess/permit.h"

namespace csplocalpackage {

base::Result<base::Bytes> productMediaOwner::permit(const base::Context& ctx,
                                                    base::ByteView request,
                                                    const attachsupervisor::ChannelKey& channel) {
  const auto refused = std::unexpected(turnaccess::ErrAdmission);
  if (!product_ || ctx.Done()) return refused;
  auto use = product_->beginProducerUse(ctx);
  if (!use) return refused;
  atExit ending{use->release};
  const base::Context& useCtx = use->ctx;

  const cspregistrytrust::Store& store = product_->trustStore();
  const base::WallTime requestTime = store.RequestTime();
  const base::WallTime now = store.TimeNow();
  if (requestTime.IsZero() || now.IsZero() || requestTime > now) return refused;

  auto trust = product_->mediaConnectionTrust(*this);
  if (!trust) return refused;
  auto decoded = turnaccess::DecodePermitRequest(request, now);
  if (!decoded) return refused;
  if (decoded->Audience != trust->RegistryBundle().Audience) return refused;
  if (store.RequireCurrentRegistryAuthority(*trust)) return refused;

  auto claimed = claim(decoded->ControllerFingerprint);
  if (!claimed) return refused;

  auto identity = cspcompanionrecords::companionIdentityMaterial(product_->vault(),
                                                                 product_->authority().get());
  if (!identity || !identity->Binding.Equal(target_)) return refused;
  auto admission = manufacturerAdmission(now);
  if (!admission) return refused;
  auto supervisor = productRuntimeSupervisor(product_->runtime());
  if (!supervisor) return refused;

  attachsupervisor::MediaScopeRequest scope;
  scope.NodeID = decoded->NodeID;
  scope.ControllerFingerprint = decoded->ControllerFingerprint;
  scope.RequestID = decoded->RequestID;
  scope.IssuedAtSeconds = decoded->IssuedAtSeconds;
  scope.ExpiresAtSeconds = decoded->ExpiresAtSeconds;
  std::copy_n(target_.Fingerprint.begin(), 32, scope.TargetFingerprint.begin());
  scope.ParticipantFingerprint = decoded->ParticipantKey;
  attachsupervisor::MediaPermitContext context;
  context.Audience = decoded->Audience;
  context.TransportBinding = decoded->TransportBinding;
  context.Target = identity->Binding;
  context.Controller = claimed->binding;
  context.TargetAdmission = &*admission;
  context.ControllerProduct = claimed->product;
  context.ControllerRelease = claimed->release;
  context.ActivationTime = requestTime;

  auto signedPermit = supervisor->SignMediaSessionPermit(&useCtx, channel, scope, context,
                                                         identity->PrivateKey.view(), now);
  identity->PrivateKey.Clear();
  if (!signedPermit) return refused;
  auto wipePermit = [&] {
    if (!signedPermit->Body.IsNull()) base::Wipe(signedPermit->Body.mutable_bytes());
    base::Wipe(base::MutableByteView(signedPermit->Signature));
  };
  if (useCtx.Done() || store.RequireCurrentRegistryAuthority(*trust)) {
    wipePermit();
    return refused;
  }
  auto encoded = cspwire::Marshal(*signedPermit);
  wipePermit();
  if (!encoded) return refused;
  return encoded;
}

}  // namespace csplocalpackage
