#include "companion/csprelay/product_open.h"

#include "companion/cspcarrier/shared_conn.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/opening_attempt.h"
#include "companion/csprelay/product_material.h"
#include "companion/csprelay/stream.h"

namespace csprelay {

base::Result<std::unique_ptr<cspcarrier::Conn>>
RegistryRelayAuthorizer::RunCurrentRelayAuthorizationAttempt(const base::Context& ctx,
                                                             const Attempt& attempt) {
  return cspregistryv2::RunCurrentRelayAuthorizationAttempt(
      client_, ctx, authorization_,
      [&attempt](const base::Context& c, base::ByteView proof, base::ByteView ticket,
                 cspregistryv2::RelayRecheck recheck,
                 const cspregistryv2::RelayRegistrationTicketBody& body) {
        return attempt(c, proof, ticket, recheck, body);
      });
}

base::Result<std::unique_ptr<cspcarrier::Conn>> openWithProductAdmission(
    const base::Context& ctx, RelayAuthorizer* registry,
    const std::shared_ptr<PossessionCapability>& capability,
    const cspconnectioninfo::VerifiedTrust& trust, const ClientConfig& config,
    const cspproductadmission::Admission* admission) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (ctx.Done() || !registry || !capability || !config.resolver || !config.dialer ||
      !config.continuous || !config.wallNow)
    return unavailable();
  auto attempt = OpeningAttempt::Begin(ctx, config, trust);
  if (!attempt) return unavailable();
  OpeningAttempt& frame = **attempt;

  auto requester = capability->requesterBinding(frame.Ctx());
  if (!requester) return unavailable();

  std::shared_ptr<cspcarrier::Conn> recorded;
  RelayAuthorizer::Attempt step = [&](const base::Context& stepCtx, base::ByteView proof,
                                      base::ByteView ticket,
                                      const std::function<base::Error()>& fresh,
                                      const cspregistryv2::RelayRegistrationTicketBody& body)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    auto material = authorizeMaterial(proof, ticket, frame.StartWall(), trust, body, *requester);
    if (!material) return unavailable();
    auto prelude = encodePrelude(*material);
    if (!prelude) return unavailable();
    const std::uint64_t expiresAtMS = material->expiresAtMS;
    ValidityCheck valid = [&]() -> base::Error {
      auto wall = wallMillis(config.wallNow());
      if (!fresh || fresh() || frame.TrustFresh() || !wall || std::uint64_t(*wall) > expiresAtMS)
        return ErrChannelUnavailable;
      return base::Error();
    };
    auto bound = frame.DialBound(stepCtx, valid, material->endpoint);
    if (!bound) return unavailable();
    std::shared_ptr<cspcarrier::Conn> carrier = *bound;
    recorded = carrier;
    auto reader = performRegistrationHandshakeWithProductAdmission(
        stepCtx, carrier.get(), capability, prelude->bytes, valid, *material, prelude->digest,
        admission);
    if (!reader) return unavailable();
    return std::unique_ptr<cspcarrier::Conn>(
        newStream(std::make_unique<cspcarrier::SharedConn>(carrier), std::move(*reader)));
  };

  auto stream = registry->RunCurrentRelayAuthorizationAttempt(frame.Ctx(), step);
  auto closeStream = [&stream] {
    if (stream && *stream) (*stream)->Close();
    return base::Fail(ErrChannelUnavailable);
  };
  if (!stream || !*stream || !recorded || !frame.Aborter().detach(recorded)) return closeStream();
  // The final check: still inside the window on both clocks.
  if (frame.TrustFresh()) return closeStream();
  frame.Succeeded();
  return std::move(*stream);
}

base::Result<std::unique_ptr<cspcarrier::Conn>> openProduct(
    const base::Context& ctx, const cspregistryv2::Client& client,
    std::shared_ptr<PossessionCapability> capability, const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::RelayAuthorization& authorization,
    const cspproductadmission::Admission* admission) {
  CloseOnExit closeCapability{capability};
  if (!base::ReadBootTime()) return base::Fail(ErrChannelUnavailable);
  RegistryRelayAuthorizer registry(client, authorization);
  ClientConfig config;
  config.resolver = &SystemResolver();
  config.dialer = &SystemDialer();
  config.continuous = &SystemContinuousClock();
  config.wallNow = [&client] { return client.TimeNow(); };
  try {
    return openWithProductAdmission(ctx, &registry, capability, trust, config, admission);
  } catch (...) {
    return base::Fail(ErrChannelUnavailable);
  }
}

}  // namespace csprelay
