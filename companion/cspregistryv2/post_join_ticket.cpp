#include "companion/cspregistryv2/post_join_ticket.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/ct.h"
#include "base/ed25519.h"
#include "base/hash.h"
#include "companion/cspregistryv2/post_join_wire.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspregistryv2/time_reference_error.h"

namespace cspregistryv2 {
namespace {

// An encoding that is wiped whatever happens to it.
struct wipedEncoding {
  base::Result<base::Bytes> bytes;
  template <typename Record>
  explicit wipedEncoding(const Record& record) : bytes(cspwire::Marshal(record)) {}
  wipedEncoding(const wipedEncoding&) = delete;
  wipedEncoding& operator=(const wipedEncoding&) = delete;
  ~wipedEncoding() {
    if (bytes) base::Wipe(*bytes);
  }
  bool ok() const { return bytes && !bytes->empty(); }
};

struct entryPoint {
  std::string_view requesterRole;
  std::string_view routeRole;
  std::string_view requesterKind;
  std::string_view targetKind;
  std::string_view action;
  const base::Error& preparation;
  const base::Error& challenge;
};

const entryPoint kEndpoint{kRoleEndpoint,
                           kRouteRolePrimaryLogin,
                           cspidentity::kKindCompanion,
                           cspidentity::kKindAgent,
                           kActionPostJoinEndpoint,
                           ErrPostJoinEndpointPreparation,
                           ErrPostJoinEndpointChallenge};
const entryPoint kRetryEndpoint{kRoleEndpoint,
                                kRouteRoleStatus2Retry,
                                cspidentity::kKindCompanion,
                                cspidentity::kKindAgent,
                                kActionPostJoinEndpoint,
                                ErrPostJoinRetryEndpointPreparation,
                                ErrPostJoinRetryEndpointChallenge};
const entryPoint kPrimaryController{kRoleController,
                                    kRouteRolePrimaryLogin,
                                    cspidentity::kKindAgent,
                                    cspidentity::kKindCompanion,
                                    kActionPostJoinController,
                                    ErrPostJoinPrimaryControllerPreparation,
                                    ErrPostJoinPrimaryControllerChallenge};
const entryPoint kRetryController{kRoleController,
                                  kRouteRoleStatus2Retry,
                                  cspidentity::kKindAgent,
                                  cspidentity::kKindCompanion,
                                  kActionPostJoinController,
                                  ErrPostJoinRetryControllerPreparation,
                                  ErrPostJoinRetryControllerChallenge};

// Steps 1 to 3 of every entry point: the parties, the key and the challenge.
bool partiesAdmitted(const entryPoint& entry, base::ByteView privateKey,
                     const PostJoinTicketParties& parties) {
  const cspidentity::Binding& requester = parties.Requester;
  const cspidentity::Binding& target = parties.Target;
  if (requester.Validate() || target.Validate() || requester.Kind != entry.requesterKind ||
      target.Kind != entry.targetKind || !(requester.Realm == target.Realm))
    return false;
  if (privateKey.size() != 64 || requester.IdentityKey.size() != 32 ||
      !base::crypto::ConstantTimeEqual(privateKey.subspan(32), requester.IdentityKey))
    return false;
  const IdentityChallenge& challenge = parties.Challenge;
  return !challenge.validateShape() && !challenge.Audience.empty() &&
         challenge.Realm == requester.Realm && challenge.Action == entry.action &&
         challenge.PublicID == requester.PublicID;
}

// The whole entry point around one capability access.
using capabilityAccess =
    std::function<base::Error(base::WallTime now, std::optional<PreparedPostJoinTicket>& out)>;

base::Result<PreparedPostJoinTicket> prepareEntry(const Client& client, const entryPoint& entry,
                                                  base::ByteView privateKey,
                                                  const PostJoinTicketParties& parties,
                                                  const capabilityAccess& access) {
  if (!partiesAdmitted(entry, privateKey, parties)) return base::Fail(entry.preparation);
  base::WallTime now = client.wallNow();
  auto nowMS = now.UnixMillis();
  if (now.IsZero() || !nowMS || *nowMS < 0 ||
      static_cast<std::uint64_t>(*nowMS) > parties.Challenge.ExpiresAtMS)
    return base::Fail(entry.challenge);
  std::optional<PreparedPostJoinTicket> out;
  base::Error err = access(now, out);
  if (err) return base::Fail(redactedPostJoinPreparationError(err, entry.preparation));
  if (!out) return base::Fail(entry.preparation);
  return std::move(*out);
}

// The step an access lends its capability to.
postJoinTicketInput inputFor(const entryPoint& entry, base::WallTime now, base::ByteView privateKey,
                             const PostJoinTicketParties& parties) {
  postJoinTicketInput in;
  in.requesterRole = entry.requesterRole;
  in.routeRole = entry.routeRole;
  in.now = now;
  in.parties = &parties;
  in.privateKey = privateKey;
  return in;
}

base::Error runStep(const Client& client, postJoinTicketInput in, base::ByteView capability,
                    base::ByteView release, const PostJoinCapabilityProjection& projection,
                    std::optional<PreparedPostJoinTicket>& out) {
  in.capability = capability;
  in.release = release;
  in.projection = &projection;
  auto prepared = preparePostJoinTicket(client, in);
  if (!prepared) return prepared.error();
  out = std::move(*prepared);
  return {};
}

base::Result<PreparedPostJoinTicket> prepareFromRouteSet(const Client& client,
                                                         const entryPoint& entry,
                                                         const PostJoinRouteSet& routes,
                                                         base::ByteView privateKey,
                                                         const PostJoinTicketParties& parties) {
  const bool primary = entry.routeRole == kRouteRolePrimaryLogin;
  return prepareEntry(
      client, entry, privateKey, parties,
      [&](base::WallTime now, std::optional<PreparedPostJoinTicket>& out) {
        auto step = [&](base::ByteView capability, const PostJoinCapabilityProjection& p) {
          return runStep(client, inputFor(entry, now, privateKey, parties), capability, {}, p, out);
        };
        return primary ? routes.WithPrimaryRegistryCapability(step)
                       : routes.WithRetryRegistryCapability(step);
      });
}

}  // namespace

void PrintTo(const PreparedPostJoinTicket&, std::ostream* os) {
  *os << "prepared post-Join ticket [redacted]";
}

base::Error redactedPostJoinPreparationError(const base::Error& err, const base::Error& text) {
  if (const auto* time = base::As<TimeReferenceError>(err))
    return newTimeReferenceError(time->Kind());
  return text;
}

base::Result<PreparedPostJoinTicket> PreparePostJoinEndpointTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties) {
  return prepareFromRouteSet(client, kEndpoint, routes, privateKey, parties);
}

base::Result<PreparedPostJoinTicket> PreparePostJoinRetryEndpointTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties) {
  return prepareFromRouteSet(client, kRetryEndpoint, routes, privateKey, parties);
}

base::Result<PreparedPostJoinTicket> PreparePostJoinPrimaryControllerTicket(
    const Client& client, const PostJoinRouteSet& routes, base::ByteView privateKey,
    const PostJoinTicketParties& parties) {
  return prepareFromRouteSet(client, kPrimaryController, routes, privateKey, parties);
}

base::Result<PreparedPostJoinTicket> PreparePostJoinRetryControllerTicket(
    const Client& client, const PostJoinRouteSet& routes,
    const PostJoinStatus2Reconciliation& reconciliation, base::ByteView privateKey,
    const PostJoinTicketParties& parties) {
  const entryPoint& entry = kRetryController;
  return prepareEntry(client, entry, privateKey, parties,
                      [&](base::WallTime now, std::optional<PreparedPostJoinTicket>& out) {
                        return reconciliation.WithRetryControllerMaterial(
                            routes, [&](base::ByteView capability, base::ByteView release,
                                        const PostJoinCapabilityProjection& p) {
                              return runStep(client, inputFor(entry, now, privateKey, parties),
                                             capability, release, p, out);
                            });
                      });
}

base::Result<PreparedPostJoinTicket> preparePostJoinTicket(const Client& client,
                                                           const postJoinTicketInput& in) {
  const base::Error& refused = ErrRequestUnavailable;  // replaced by the entry point
  if (!in.projection || !in.parties) return base::Fail(refused);
  const PostJoinCapabilityProjection& projection = *in.projection;
  const PostJoinTicketParties& parties = *in.parties;
  const IdentityChallenge& challenge = parties.Challenge;

  // 1. Roles, audience, route, release rule and the capability's window.
  auto nowMS = in.now.UnixMillis();
  if (!validRendezvousRole(in.requesterRole) || projection.Audience != challenge.Audience ||
      projection.Role != in.routeRole || in.now.IsZero() || !nowMS || *nowMS < 0 ||
      !validRouteRole(in.routeRole) ||
      postJoinReleaseRequired(in.requesterRole, in.routeRole) != !in.release.empty() ||
      static_cast<std::uint64_t>(*nowMS) >= projection.ExpiresAtMS)
    return base::Fail(refused);
  const auto now = static_cast<std::uint64_t>(*nowMS);

  // 2. The three encodings, wiped on return.
  wipedEncoding requester(parties.Requester);
  wipedEncoding target(parties.Target);
  wipedEncoding challengeBytes(challenge);
  if (!requester.ok() || !target.ok() || !challengeBytes.ok()) return base::Fail(refused);

  // 3 to 5. The proof's window.
  auto issuedAt = client.requestNow();
  if (!issuedAt) return base::Fail(issuedAt.error());
  auto issuedMS = issuedAt->UnixMillis();
  if (!issuedMS || *issuedMS < 0) return base::Fail(refused);
  const auto issued = static_cast<std::uint64_t>(*issuedMS);
  if (issued > std::numeric_limits<std::uint64_t>::max() - kPostJoinProofLifetimeMS)
    return base::Fail(refused);
  const std::uint64_t expires =
      std::min({issued + kPostJoinProofLifetimeMS, challenge.ExpiresAtMS, projection.ExpiresAtMS});
  if (now >= expires) return base::Fail(refused);

  // 6 and 7. The proof body.
  PostJoinRendezvousProofBody body;
  body.Domain = std::string(kPostJoinProofDomain);
  body.Version = kPostJoinVersion;
  body.Audience = challenge.Audience;
  body.RequesterRole = std::string(in.requesterRole);
  body.RouteRole = std::string(in.routeRole);
  body.Capability = base::NullableBytes(in.capability);
  body.CapabilitySHA256 = base::NullableBytes(base::ByteView(projection.Digest));
  body.RequesterBinding = base::NullableBytes(base::ByteView(*requester.bytes));
  body.TargetBinding = base::NullableBytes(base::ByteView(*target.bytes));
  body.Challenge = base::NullableBytes(base::ByteView(*challengeBytes.bytes));
  body.RetryRelease = base::NullableBytes(in.release);  // empty, never null
  body.IssuedAtMS = issued;
  body.ExpiresAtMS = expires;
  bool valid = !body.Validate();
  wipedEncoding encodedBody(body);
  for (base::NullableBytes* f : {&body.Capability, &body.RequesterBinding, &body.TargetBinding,
                                 &body.Challenge, &body.RetryRelease})
    if (!f->IsNull()) base::Wipe(f->mutable_bytes());
  if (!encodedBody.ok() || !valid) return base::Fail(refused);

  // 8 and 9. The signature and the signed proof.
  base::Bytes input = base::Concat({base::AsBytes(kPostJoinProofSigningLabel), *encodedBody.bytes});
  auto signature = base::crypto::Ed25519Sign(in.privateKey, input);
  base::Wipe(input);
  if (!signature) return base::Fail(refused);
  PostJoinRendezvousProof signedProof{base::NullableBytes(base::ByteView(*encodedBody.bytes)),
                                      base::NullableBytes(base::ByteView(*signature))};
  auto proof = cspwire::Marshal(signedProof);
  base::Wipe(signedProof.Body.mutable_bytes());
  base::Wipe(signedProof.Signature.mutable_bytes());
  base::Wipe(*signature);
  if (!proof || proof->empty()) return base::Fail(refused);

  // 10 and 11. The payload and the registry request.
  auto proofDigest = base::crypto::Sha256(*proof);
  PostJoinRendezvousRequest outer{std::string(kPostJoinRequestDomain), kPostJoinVersion,
                                  base::NullableBytes(base::ByteView(*proof)),
                                  base::NullableBytes(base::ByteView(proofDigest))};
  auto payload = cspwire::Marshal(outer);
  auto failWiped = [&](base::Error err) -> base::Result<PreparedPostJoinTicket> {
    base::Wipe(*proof);
    if (payload) base::Wipe(*payload);
    return base::Fail(std::move(err));
  };
  if (!payload || payload->empty()) return failWiped(refused);
  auto request = client.prepareWithAccount(kOpPostJoinRendezvousTicket, *payload, "", {});
  if (!request) return failWiped(request.error());

  // 12. The prepared ticket.
  PreparedPostJoinTicket out;
  out.request = std::move(*request);
  out.outer = std::move(*payload);
  out.proof = std::move(*proof);
  out.projection = projection;
  out.use = std::make_shared<relayAuthorizationUse>();
  return out;
}

}  // namespace cspregistryv2
