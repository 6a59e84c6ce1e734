// The controller's side of a product relay (tests only): the registration
// of an agent as "controller" on the companion's route with relay protocol 2,
// over the relay endpoint the connection information's trust names, giving
// the relay stream on which the agent then speaks its Join.
//
// The proof is signed by the agent's factory key and the ticket by the fake
// registry's preferred key (the key the relay checks tickets with), so a
// test needs no registry exchange of its own to reach the companion.
//
//   auto stream = testkit::DialRendezvousController(ctx, trust, {"controller-a", agent},
//                                                   companion, info, relay, "registry.test",
//                                                   &admission);
//   join.RunToReadyAck(**stream, **stream);
//
// After an enrolment the agent reaches the companion's post-join endpoint on
// a route of the route set its consent carried, as "controller" with relay
// protocol 2's post-join registration:
//
//   auto stream = testkit::DialPostJoinController(ctx, trust, agent, companion,
//                                                 enroll.consent().RouteSet.view(),
//                                                 cspregistryv2::kRouteRolePrimaryLogin, relay,
//                                                 "registry.test");
//
// Header-only: the target that includes it links qs_csprelay.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/ed25519.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/hash.h"
#include "companion/cspcarrier/buffered_reader.h"
#include "companion/cspconnectioninfo/connection_body.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/binding.h"
#include "companion/csppostjoin/route_set.h"
#include "companion/cspproductadmission/admission.h"
#include "companion/cspregistryv2/post_join_route_set.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/csprelay/dial.h"
#include "companion/csprelay/handshake.h"
#include "companion/csprelay/possession.h"
#include "companion/csprelay/post_join_handshake.h"
#include "companion/csprelay/stream.h"
#include "testkit/trust_factory.h"

namespace testkit {

// An agent as the factory knows it: its key's name and its binding.
struct RelayAgent {
  std::string keyName;
  cspidentity::Binding binding;
};

// The relay stream of `agent` registered as "controller" on the route of
// `info` (whose ConnectionInfoID its proof names) at `relay`, the proof's
// challenge and the ticket for `audience`, issued now. `admission` (the
// controller's product admission) checks the relay's bound acknowledgement;
// null takes only a plain "OK". Errors: the dial's, the handshake's.
inline base::Result<std::unique_ptr<csprelay::Stream>> DialRendezvousController(
    const base::Context& ctx, TrustFactory& trust, const RelayAgent& agent,
    const cspidentity::Binding& companion, const cspconnectioninfo::Body& info,
    const cspconnectioninfo::FixedServiceEndpoint& relay, std::string_view audience,
    const cspproductadmission::Admission* admission) {
  const auto nowMS = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  auto body = trust.RendezvousBody(
      "controller", agent.binding, companion,
      trust.RegistryChallenge(audience, agent.binding, "rendezvous_controller", nowMS + 60000),
      nowMS);
  body.ConnectionInfoID = info.ConnectionInfoID;
  body.RouteHandle = info.RouteHandle;
  constexpr std::string_view kRegistryKey = TrustFactory::kFakeRegistryPreferredKey;

  csprelay::RegistrationMaterial material;
  material.role = "controller";
  material.route = base::ToBytes(info.RouteHandle.view());
  material.registryKey = base::ToBytes(trust.PublicKey(kRegistryKey));
  material.proof = trust.SignRendezvousProofAs(agent.keyName, body);
  material.ticket = trust.SignRelayTicket(
      kRegistryKey, trust.RelayTicketFor(kRegistryKey, audience, material.proof, body, nowMS));
  material.requester = agent.binding;
  material.endpoint = relay;
  material.expiresAtMS = nowMS + 30000;

  const csprelay::ValidityCheck valid = [&ctx]() -> base::Error {
    return ctx.Done() ? base::ErrCanceled : base::Error();
  };
  const std::vector<csprelay::WallNow> wallNows{[] { return base::SystemWallClock().Now(); }};
  auto conn = csprelay::dialOnce(ctx, &csprelay::SystemResolver(), &csprelay::SystemDialer(), valid,
                                 relay, wallNows);
  if (!conn) return base::Fail(base::Wrap(conn.error(), "controller relay dial"));
  auto prelude = csprelay::encodePrelude(material);
  if (!prelude) return base::Fail(prelude.error());
  auto capability =
      csprelay::NewPossessionCapability(trust.Key(agent.keyName).privateKey.view(), agent.binding);
  if (!capability) return base::Fail(capability.error());
  csprelay::CloseOnExit closeCapability{*capability};
  auto reader = csprelay::performRegistrationHandshakeWithProductAdmission(
      ctx, conn->get(), *capability, prelude->bytes, valid, material, prelude->digest, admission);
  if (!reader) {
    (void)(*conn)->Close();
    return base::Fail(base::Wrap(reader.error(), "controller relay registration"));
  }
  return csprelay::newStream(std::move(*conn), std::move(*reader));
}

// The relay stream of `agent` registered as "controller" on the `role` route
// ("primary_login" or "status2_normal_retry") of `routeSet` (as the
// companion signed it) at `relay`, paired with the companion's endpoint
// waiting there. `retryRelease`: the companion's signed retry release, which
// a retry registration carries. Errors: the route set's, the dial's, the
// exchange's; "post-join controller refused" for an answer that is not "OK".
inline base::Result<std::unique_ptr<csprelay::Stream>> DialPostJoinController(
    const base::Context& ctx, TrustFactory& trust, const RelayAgent& agent,
    const cspidentity::Binding& companion, base::ByteView routeSet, std::string_view role,
    const cspconnectioninfo::FixedServiceEndpoint& relay, std::string_view audience,
    base::ByteView retryRelease = {}) {
  auto routes = csppostjoin::verifyRouteSet(routeSet, companion.IdentityKey.view());
  if (!routes) return base::Fail(routes.error());
  const csppostjoin::verifiedCapability capability =
      role == cspregistryv2::kRouteRoleStatus2Retry ? routes->retry() : routes->primary();
  auto capabilityBody = capability.body();
  if (!capabilityBody) return base::Fail(capabilityBody.error());
  const auto nowMS = std::uint64_t(base::SystemWallClock().Now().UnixMillis().value_or(0));
  constexpr std::string_view kRegistryKey = TrustFactory::kFakeRegistryPreferredKey;

  const auto proofBody = trust.PostJoinProofBody(
      audience, "controller", role, capability.encoded(), agent.binding, companion,
      trust.RegistryChallenge(audience, agent.binding, "post_join_rendezvous_controller",
                              nowMS + 60000),
      retryRelease, nowMS - 500);
  const base::Bytes proof = trust.SignPostJoinProof(agent.keyName, proofBody);
  auto ticketBody = trust.PostJoinTicket(kRegistryKey, proof, proofBody, nowMS - 500);
  ticketBody.Audience = std::string(audience);
  ticketBody.RequesterRole = "controller";
  ticketBody.RouteRole = std::string(role);
  ticketBody.RouteAuthorityID = capabilityBody->RouteAuthorityID;
  ticketBody.RouteHandle = capabilityBody->RouteHandle;
  ticketBody.CapabilitySHA256 = base::NullableBytes(capability.digest());

  cspregistryv2::PostJoinRelayRegistration r;
  r.Domain = std::string(cspregistryv2::kPostJoinRegistrationDomain);
  r.Version = 1;
  r.RequesterRole = "controller";
  r.RouteRole = std::string(role);
  r.Proof = base::NullableBytes(proof);
  r.Ticket = base::NullableBytes(trust.SignPostJoinTicket(kRegistryKey, ticketBody));
  r.CapabilitySHA256 = base::NullableBytes(capability.digest());
  r.RetryReleaseSHA256 =
      retryRelease.empty()
          ? base::NullableBytes(base::Bytes(32, 0))
          : base::NullableBytes(base::ByteView(base::crypto::Sha256(retryRelease)));
  auto registration = cspregistryv2::EncodePostJoinRelayRegistration(r);
  if (!registration) return base::Fail(registration.error());
  base::Bytes prelude =
      base::ToBytes("QS-RELAY/2 post-join controller " +
                    base::EncodeBase64url(capabilityBody->RouteHandle.view()) + "\n");
  csprelay::appendLength32(prelude, registration->size());
  prelude.insert(prelude.end(), registration->begin(), registration->end());

  const csprelay::ValidityCheck valid = [&ctx]() -> base::Error {
    return ctx.Done() ? base::ErrCanceled : base::Error();
  };
  const std::vector<csprelay::WallNow> wallNows{[] { return base::SystemWallClock().Now(); }};
  auto conn = csprelay::dialOnce(ctx, &csprelay::SystemResolver(), &csprelay::SystemDialer(), valid,
                                 relay, wallNows);
  if (!conn) return base::Fail(conn.error());
  auto fail = [&](base::Error err) -> base::Result<std::unique_ptr<csprelay::Stream>> {
    (void)(*conn)->Close();
    return base::Fail(err);
  };
  if (base::Error err = csprelay::writeFull(**conn, prelude, valid)) return fail(err);
  auto reader = std::make_unique<cspcarrier::BufferedReader>(**conn, csprelay::kCarrierReaderSize);
  auto challenge = csprelay::readChallenge(reader.get(), valid);
  if (!challenge) return fail(challenge.error());
  const base::Bytes input =
      csprelay::postJoinPossessionInput(base::crypto::Sha256(prelude), *challenge);
  auto signature = base::crypto::Ed25519Sign(trust.Key(agent.keyName).privateKey.view(), input);
  if (!signature) return fail(signature.error());
  if (base::Error err = csprelay::writeFull(**conn, *signature, valid)) return fail(err);
  auto answer = csprelay::readBoundedLine(reader.get(), 3, valid);
  if (!answer) return fail(answer.error());
  if (base::AsString(*answer) != "OK\n")
    return fail(base::Error::Fixed("post-join controller refused"));
  return csprelay::newStream(std::move(*conn), std::move(reader));
}

}  // namespace testkit
