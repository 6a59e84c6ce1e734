#include "companion/csprelay/post_join_open.h"

#include <exception>
#include <optional>

#include "base/ct.h"
#include "companion/cspcarrier/shared_conn.h"
#include "companion/csppostjoin/status2.h"
#include "companion/csprelay/errors.h"
#include "companion/csprelay/opening_attempt.h"
#include "companion/csprelay/post_join_handshake.h"

namespace csprelay {
namespace {

// What the attempt step hands the opening.
struct AttemptRecord {
  std::shared_ptr<cspcarrier::Conn> connection;
  PostJoinHandshake handshake;
  std::array<std::uint8_t, 32> registryKey{};
  base::WallTime routeExpiry;
  ~AttemptRecord() { base::Wipe(base::MutableByteView(registryKey)); }
};

bool ObservationAccepted(const csppostjoin::PreparedRouteSet& routes, std::string_view routeRole,
                         base::ByteView observation, std::uint64_t generation,
                         base::WallTime& routeExpiry) {
  auto decoded = csppostjoin::DecodeWaitingObservation(observation);
  if (!decoded) return false;
  base::Error checked = routeRole == cspregistryv2::kRouteRolePrimaryLogin
                            ? routes.ValidatePrimaryWaitingObservation(observation)
                            : routes.ValidateRetryWaitingObservation(observation);
  if (checked || decoded->EffectGeneration != generation ||
      decoded->RouteExpiresAtMS > std::uint64_t(INT64_MAX))
    return false;
  routeExpiry = base::WallTime::FromUnixMillis(std::int64_t(decoded->RouteExpiresAtMS));
  return true;
}

}  // namespace

base::Result<OpenedPostJoinEndpoint> openPostJoinWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes,
    const std::shared_ptr<PossessionCapability>& capability, std::string_view routeRole,
    const cspconnectioninfo::VerifiedTrust& trust, const ClientConfig& config,
    const cspproductadmission::Admission* admission) {
  const auto unavailable = [] { return base::Fail(ErrChannelUnavailable); };
  if (ctx.Done() || !registry || !routes.present() || !capability || !config.resolver ||
      !config.dialer || !config.continuous || !config.wallNow ||
      !cspregistryv2::validRouteRole(routeRole))
    return unavailable();

  if (trust.ProductRole() != "qs-companion") return unavailable();
  auto attempt = OpeningAttempt::Begin(ctx, config, trust);
  if (!attempt) return unavailable();
  OpeningAttempt& frame = **attempt;

  auto requester = capability->requesterBinding(frame.Ctx());
  if (!requester) return unavailable();
  ValidityCheck trustFresh = [&frame] { return frame.TrustFresh(); };

  AttemptRecord record;
  bool handedOver = false;
  PostJoinAttempt step = [&](const base::Context& stepCtx, base::ByteView proof,
                             base::ByteView ticket, const std::function<base::Error()>& fresh,
                             const cspregistryv2::PostJoinRelayTicketBody& body)
      -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
    auto material =
        authorizePostJoinMaterial(trust, routes, proof, ticket, body, *requester, config.wallNow());
    if (!material || material->routeRole != routeRole || material->requesterRole != "endpoint")
      return unavailable();
    auto prelude = encodePostJoinPrelude(*material);
    if (!prelude) return unavailable();
    const std::uint64_t expiresAtMS = material->expiresAtMS;
    ValidityCheck valid = [&]() -> base::Error {
      if (!fresh || fresh() || trustFresh()) return ErrChannelUnavailable;
      auto wall = wallMillis(config.wallNow());
      if (!wall || std::uint64_t(*wall) > expiresAtMS) return ErrChannelUnavailable;
      return base::Error();
    };
    auto bound = frame.DialBound(stepCtx, valid, material->endpoint);
    if (!bound) return unavailable();
    std::shared_ptr<cspcarrier::Conn> connection = *bound;
    record.connection = connection;

    auto handshake = performPostJoinEndpointHandshakeWithProductAdmission(
        stepCtx, connection.get(), capability, prelude->bytes, valid, *material, prelude->digest,
        admission);
    if (!handshake) return unavailable();
    base::WallTime routeExpiry;
    if (!ObservationAccepted(routes, routeRole, handshake->observation, body.Generation,
                             routeExpiry))
      return unavailable();
    record.handshake = std::move(*handshake);
    record.registryKey = material->registryKey;
    record.routeExpiry = routeExpiry;
    handedOver = true;
    return std::unique_ptr<cspcarrier::Conn>(std::make_unique<cspcarrier::SharedConn>(connection));
  };

  auto result = registry->RunCurrentPostJoinRelayAuthorizationAttempt(frame.Ctx(), step);
  // The registry's handle shares the recorded connection; the endpoint takes
  // the recorded one, and the handle goes without closing it.
  if (!result || !result->connection || !handedOver || record.handshake.observation.empty() ||
      !record.handshake.reader || record.routeExpiry.IsZero() || !record.connection)
    return unavailable();
  auto* handle = dynamic_cast<cspcarrier::SharedConn*>(result->connection.get());
  if (!handle || handle->Shared() != record.connection) {
    result->connection->Close();
    return unavailable();
  }
  result->connection.reset();
  if (!frame.Aborter().detach(record.connection)) return unavailable();
  if (trustFresh()) {
    record.connection->Close();
    return unavailable();
  }
  auto endpoint = newWaitingEndpointWithProductAdmission(
      record.connection, std::move(record.handshake.reader), record.routeExpiry,
      std::move(result->authority), admission, record.handshake.completion, record.registryKey,
      config.systemClock ? *config.systemClock : base::SystemWallClock());
  if (!endpoint) return unavailable();
  OpenedPostJoinEndpoint out;
  out.endpoint = std::move(*endpoint);
  out.observation = std::move(record.handshake.observation);
  frame.Succeeded();
  return out;
}

base::Result<OpenedPostJoinEndpoint> openPostJoinEndpointEntry(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    std::string_view routeRole, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductadmission::Admission* admission) {
  CloseOnExit closeCapability{capability};
  if (!registry || !base::ReadBootTime()) return base::Fail(ErrChannelUnavailable);
  ClientConfig config;
  config.resolver = &SystemResolver();
  config.dialer = &SystemDialer();
  config.continuous = &SystemContinuousClock();
  config.wallNow = [registry] { return registry->TimeNow(); };
  try {
    return openPostJoinWithProductAdmission(ctx, registry, routes, capability, routeRole, trust,
                                            config, admission);
  } catch (...) {
    // The opening's own results were released while unwinding; their
    // destructors closed or wiped what they held.
    return base::Fail(ErrChannelUnavailable);
  }
}

base::Result<OpenedPostJoinEndpoint> OpenPostJoinEndpointWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductadmission::Admission* admission) {
  return openPostJoinEndpointEntry(ctx, registry, routes, std::move(capability),
                                   cspregistryv2::kRouteRolePrimaryLogin, trust, admission);
}

base::Result<OpenedPostJoinEndpoint> OpenPostJoinRetryEndpointWithProductAdmission(
    const base::Context& ctx, PostJoinRelayAuthorizer* registry,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductadmission::Admission* admission) {
  return openPostJoinEndpointEntry(ctx, registry, routes, std::move(capability),
                                   cspregistryv2::kRouteRoleStatus2Retry, trust, admission);
}

base::Result<OpenedPostJoinEndpoint> OpenPostJoinEndpointWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspproductadmission::Admission* admission) {
  RegistryPostJoinAuthorizer registry(client, authorization);
  return openPostJoinEndpointEntry(ctx, &registry, routes, std::move(capability),
                                   cspregistryv2::kRouteRolePrimaryLogin, trust, admission);
}

base::Result<OpenedPostJoinEndpoint> OpenPostJoinRetryEndpointWithProductAdmission(
    const base::Context& ctx, const cspregistryv2::Client& client,
    const csppostjoin::PreparedRouteSet& routes, std::shared_ptr<PossessionCapability> capability,
    const cspconnectioninfo::VerifiedTrust& trust,
    const cspregistryv2::PostJoinRelayAuthorization& authorization,
    const cspproductadmission::Admission* admission) {
  RegistryPostJoinAuthorizer registry(client, authorization);
  return openPostJoinEndpointEntry(ctx, &registry, routes, std::move(capability),
                                   cspregistryv2::kRouteRoleStatus2Retry, trust, admission);
}

}  // namespace csprelay
