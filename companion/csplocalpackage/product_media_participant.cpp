// The companion's own relay credentials for a prepared media request: the
// media session signed with the companion's identity, the credentials asked
// of the Registry, and the media participant captured from them, re-checked
// at every slow step; and the media signal handler that gives a channel's
// requests that participant as their source.
#include <optional>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "companion/attachsupervisor/media_session.h"
#include "companion/cspapplication/media.h"
#include "companion/cspapplication/server.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/csplocalpackage/at_exit.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/product_media_owner.h"
#include "companion/cspregistryv2/media_client.h"
#include "companion/cspregistryv2/media_transport.h"
#include "companion/internal/mediahandoff/mediahandoff.h"
#include "companion/turnaccess/credentials.h"
#include "companion/turnaccess/issuer.h"
#include "companion/turnaccess/permit.h"
#include "mediaworker/continuous/clock.h"
#include "mediaworker/icehandoff/participant.h"

namespace csplocalpackage {

// local_package.h spells the handler type out rather than parse the server.
static_assert(std::is_same_v<packageMediaSignalHandler, cspapplication::MediaSignalHandler>);

namespace {

const auto kRefused = [] { return std::unexpected(turnaccess::ErrAdmission); };

void wipeParticipant(icehandoff::Participant& participant) { participant.Credentials.Clear(); }

}  // namespace

base::Result<cspregistryv2::MediaSessionRequest> LocalPackage::signTargetMediaSession(
    const base::Context& ctx, const PreparedTargetMediaRequest& request, std::string_view audience,
    const turnaccess::Key32& binding) {
  if (!targetMediaCurrent(ctx, request)) return kRefused();
  auto identity = cspcompanionrecords::companionIdentityMaterial(vault_, authority_.get());
  if (!identity || !identity->Binding.Equal(request.media->target_)) return kRefused();
  auto trust = mediaConnectionTrust(*request.media);
  if (!trust || trust->RegistryBundle().Audience != audience) return kRefused();
  if (trustStore_.RequestTime().IsZero()) return kRefused();
  const base::WallTime requestTime = trustStore_.RequestTime();
  const base::WallTime now = trustStore_.TimeNow();
  auto admission = request.media->manufacturerAdmission(now);
  if (!admission) return kRefused();

  attachsupervisor::MediaPermitContext context;
  context.Audience = std::string(audience);
  context.TransportBinding = binding;
  context.Target = identity->Binding;
  context.Controller = request.controller.binding;
  context.TargetAdmission = &*admission;
  context.ControllerProduct = request.controller.product;
  context.ControllerRelease = request.controller.release;
  context.ActivationTime = requestTime;

  auto permit =
      request.session->SignPermit(&ctx, request.scope, context, identity->PrivateKey.view(), now);
  if (!permit) return kRefused();
  auto wipePermit = [&] {
    if (!permit->Body.IsNull()) base::Wipe(permit->Body.mutable_bytes());
    base::Wipe(base::MutableByteView(permit->Signature));
  };
  turnaccess::SessionPermitBody body;
  if (cspwire::UnmarshalExact(permit->Body.view(), body) || body.Grant.Validate(now)) {
    wipePermit();
    return kRefused();
  }
  auto sessionRequest = turnaccess::SignSessionRequest(*permit, identity->PrivateKey.view(), now);
  identity->PrivateKey.Clear();
  wipePermit();
  if (!sessionRequest) return kRefused();
  if (!targetMediaCurrent(ctx, request)) {
    base::Wipe(*sessionRequest);
    return kRefused();
  }
  return cspregistryv2::MediaSessionRequest{std::move(*sessionRequest), std::move(body.Grant)};
}

base::Result<turnaccess::Credentials> LocalPackage::RequestMediaCredentials(
    const base::Context& ctx, const PreparedTargetMediaRequest& request) {
  if (!targetMediaCurrent(ctx, request)) return kRefused();
  if (!producer_ || !producer_->beginMediaRequest())
    return std::unexpected(turnaccess::ErrIssuerUnavailable);
  atExit pending{[this] { producer_->endMediaRequest(); }};
  auto use = beginProducerUse(ctx);
  if (!use) return kRefused();
  atExit ending{use->release};
  auto trust = mediaConnectionTrust(*request.media);
  if (!trust) return kRefused();
  auto client = cspregistryv2::NewMediaCredentialClient(trustStore_, *trust);
  if (!client) return std::unexpected(client.error());
  auto credentials = client->RequestMediaCredentials(
      use->ctx, [this, &request](const base::Context& signCtx, std::string_view audience,
                                 const turnaccess::Key32& binding) {
        return signTargetMediaSession(signCtx, request, audience, binding);
      });
  if (!credentials) return std::unexpected(credentials.error());
  if (!targetMediaCurrent(use->ctx, request)) return kRefused();
  return credentials;
}

base::Result<cspapplication::MediaParticipant> LocalPackage::acquireMediaParticipant(
    const base::Context& ctx, const PreparedTargetMediaRequest& request, std::string_view mode,
    base::ByteView rootsPEM) {
  const auto unavailable = [] { return std::unexpected(icehandoff::ErrParticipantUnavailable); };
  if (!ctx.CanEnd() || ctx.Done()) return unavailable();
  if (!mediahandoff::ValidOptions(mode, rootsPEM)) return unavailable();
  if (!targetMediaCurrent(ctx, request)) return unavailable();
  auto credentials = RequestMediaCredentials(ctx, request);
  if (!credentials || !targetMediaCurrent(ctx, request)) return unavailable();
  auto clock = continuous::NewSystemClock();
  if (!clock) return unavailable();
  auto captured =
      mediahandoff::Capture(ctx, *clock, trustStore_.TimeNowFunc(), mode, *credentials, rootsPEM);
  if (!captured) return unavailable();
  if (ctx.Done() || !targetMediaCurrent(ctx, request)) {
    wipeParticipant(captured->Participant);
    return unavailable();
  }
  cspapplication::MediaParticipant out;
  out.Participant = std::move(captured->Participant);
  out.RenewalDelay = captured->RenewalDelay;
  return out;
}

cspapplication::MediaSignalHandler LocalPackage::mediaSignalWithParticipantSource(
    cspapplication::MediaSignalHandler signal) {
  if (!signal) return signal;
  return [this, signal = std::move(signal)](
             const base::Context& callCtx, const attachsupervisor::ChannelKey& channel,
             const cspapplication::MediaSignalRequest& request) -> base::Result<base::Bytes> {
    if (!callCtx.CanEnd() || callCtx.Done()) return std::unexpected(ErrMediaSignalingRejected);
    cspapplication::MediaParticipantSource source =
        [this, callCtx, channel](
            const base::Context& ctx, std::string_view node, std::string_view mode,
            base::ByteView roots,
            base::Duration lifetime) -> base::Result<cspapplication::MediaParticipant> {
      const auto unavailable = [] {
        return std::unexpected(icehandoff::ErrParticipantUnavailable);
      };
      if (!ctx.CanEnd() || ctx.Done() || callCtx.Done()) return unavailable();
      base::CancelableContext derived = base::WithCancel(ctx);
      base::ContextLink link = derived.cancel.Link(callCtx);
      struct ending {
        base::ContextLink& link;
        base::CancelFunc& cancel;
        ~ending() {
          link.Undo();
          cancel();
        }
      } end{link, derived.cancel};
      auto prepared = prepareMediaCredentialsForChannel(derived.ctx, node, lifetime, channel);
      if (!prepared) return unavailable();
      auto participant = acquireMediaParticipant(derived.ctx, *prepared, mode, roots);
      if (!participant) return unavailable();
      if (derived.ctx.Done() || ctx.Done() || callCtx.Done()) {
        wipeParticipant(participant->Participant);
        return unavailable();
      }
      return participant;
    };
    return signal(cspapplication::ContextWithMediaParticipantSource(callCtx, std::move(source)),
                  channel, request);
  };
}

}  // namespace csplocalpackage
