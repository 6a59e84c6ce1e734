#include "companion/cspregistryv2/target_route.h"

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/request_records.h"

namespace cspregistryv2 {
namespace {

bool targetKind(std::string_view kind) {
  return kind == kTargetKindCompanion || kind == kTargetKindMobile;
}

bool inRevisionRange(std::uint64_t v) { return v >= 1 && v <= kMaxRouteRevision; }

// The publication signing input: label, one zero byte, the body bytes.
base::Bytes publicationSigningInput(base::ByteView body) {
  base::Bytes input(kTargetRoutePublicationDomain.begin(), kTargetRoutePublicationDomain.end());
  input.push_back(0);
  input.insert(input.end(), body.begin(), body.end());
  return input;
}

bool publicHalfIs(base::ByteView key, const cspidentity::Binding& binding) {
  return key.size() == 64 && binding.IdentityKey.size() == 32 &&
         base::crypto::ConstantTimeEqual(key.subspan(32), binding.IdentityKey.view());
}

// A copy of the request a prepared request carries now.
std::optional<ServiceRequest> carriedRequest(const std::shared_ptr<preparedRequest>& prepared) {
  if (!prepared) return std::nullopt;
  std::lock_guard lock(prepared->stateMu);
  return prepared->request;
}

base::Result<PreparedTargetRouteLookup> prepareTargetRouteLookup(const Client& client,
                                                                 const cspidentity::Realm& realm,
                                                                 cspidentity::PublicID publicID,
                                                                 std::string_view channel,
                                                                 std::string_view operation) {
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), realm, publicID,
                           std::string(channel), std::nullopt};
  if (lookup.Validate()) return base::Fail(ErrTargetRouteLookupUnavailable);
  auto payload = cspwire::Marshal(lookup);
  if (!payload) return base::Fail(payload.error());
  auto request = client.prepareWithAccount(operation, *payload, "", {});
  if (!request) return base::Fail(request.error());
  return PreparedTargetRouteLookup{*request, std::move(lookup)};
}

// Runs `attempt` once, and once more if the first failed; the last result.
template <typename F>
auto atMostTwice(F&& attempt) {
  auto result = attempt();
  if (!result) result = attempt();
  return result;
}

}  // namespace

base::Error TargetRoute::Validate() const {
  const bool routeOK = Domain == kTargetRouteDomain && !Target.Validate() &&
                       targetKind(Target.Kind) && inRevisionRange(Revision) &&
                       inRevisionRange(PreparedAtMS) && validChannel(Channel) &&
                       MediaRelay.Status == kStatusUnavailable && MediaRelay.Address.empty() &&
                       !SecurityRelay.validate(Channel, cspconnectioninfo::kServiceRelay) &&
                       SecurityNodeStatement.size() <= kMaxRouteNodeStatementBytes &&
                       (SecurityNodeStatement.empty() || !SecurityRelay.NodeKeySHA256.empty());
  if (!routeOK) return ErrTargetRouteRejected;
  if (MobileAdmission && validateMobileMetadata("")) return ErrMobileTargetMetadata;
  return {};
}

base::Error TargetRoute::validateMobileMetadata(std::string_view expectedAudience) const {
  auto sized = [](const base::NullableBytes& b, std::size_t max) {
    return !b.empty() && b.size() <= max;
  };
  if (!MobileAdmission || Target.Kind != kTargetKindMobile ||
      !sized(MobileAdmission->Proposal, kMaxMobileRouteProposalBytes) ||
      !sized(MobileAdmission->TargetMobileRelease, kMaxMobileRouteReleaseBytes))
    return ErrMobileRouteMetadata;
  if (mobileRouteMetadataBinding(*this, expectedAudience)) return ErrMobileRouteMetadataBinding;
  return {};
}

base::Error TargetRouteLookup::Validate() const {
  if (Domain != kTargetRouteLookupDomain || Realm.Validate() || PublicID.Validate() ||
      !validChannel(Channel))
    return ErrTargetRouteLookup;
  if (!Owner) return {};
  const SignedLookup& owner = *Owner;
  if (!owner.Requester.Equal(owner.Target) || !(owner.Target.Realm == Realm) ||
      !(owner.Target.PublicID == PublicID) || !targetKind(owner.Target.Kind) ||
      VerifyLookup(owner.Challenge.Audience, owner))
    return ErrTargetRouteOwnerLookup;
  return {};
}

base::Result<SignedTargetRoute> SignPreparedTargetRoute(
    std::string_view audience, std::string_view channel, std::uint64_t expectedRevision,
    std::uint64_t preparedAtMS, base::ByteView signingKey, const cspidentity::Binding& target,
    const cspconnectioninfo::FixedServiceEndpoint& securityRelay) {
  if (!validAudienceText(audience) || expectedRevision > kMaxExpectedRouteRevision ||
      !publicHalfIs(signingKey, target))
    return base::Fail(ErrTargetRouteOwnership);

  targetRoutePublicationBody body;
  body.Domain = std::string(kTargetRoutePublicationDomain);
  body.Audience = std::string(audience);
  body.ExpectedRevision = expectedRevision;
  TargetRoute& route = body.Route;
  route.Domain = std::string(kTargetRouteDomain);
  route.Target = target;  // a value: key and fingerprint are copied
  route.Channel = std::string(channel);
  route.SecurityRelay = cspconnectioninfo::cloneEndpoint(securityRelay);
  route.MediaRelay.Status = std::string(kStatusUnavailable);
  route.Revision = expectedRevision + 1;
  route.PreparedAtMS = preparedAtMS;
  if (route.Validate()) return base::Fail(ErrTargetRouteBuild);

  auto encoded = cspwire::Marshal(body);
  if (!encoded) return base::Fail(encoded.error());
  base::Bytes input = publicationSigningInput(*encoded);
  auto signature = base::crypto::Ed25519Sign(signingKey, input);
  base::Wipe(input);
  if (!signature) return base::Fail(ErrTargetRouteOwnership);
  return SignedTargetRoute{std::move(*encoded), *signature};
}

base::Result<targetRoutePublicationBody> decodeTargetRoutePublication(base::ByteView encoded,
                                                                      std::string_view audience) {
  auto rejected = [] { return base::Fail(ErrTargetRoutePublication); };
  if (!validAudienceText(audience) || encoded.empty() || encoded.size() > kMaxPublicationBytes)
    return rejected();
  SignedTargetRoutePublication publication;
  if (cspwire::UnmarshalExact(encoded, publication) || publication.Signature.size() != 64)
    return rejected();
  targetRoutePublicationBody body;
  if (cspwire::UnmarshalExact(publication.Body.view(), body)) return rejected();
  const TargetRoute& route = body.Route;
  if (body.Domain != kTargetRoutePublicationDomain || body.Audience != audience ||
      route.Validate() || body.ExpectedRevision > kMaxExpectedRouteRevision ||
      !route.SecurityNodeStatement.empty() || !route.SecurityNodeStatement.IsNull() ||
      route.Revision != body.ExpectedRevision + 1)
    return rejected();

  if (route.MobileAdmission ? bool(route.validateMobileMetadata(audience))
                            : encoded.size() > kMaxPlainPublicationBytes)
    return base::Fail(ErrTargetRoutePublicationMetadata);

  base::Bytes input = publicationSigningInput(publication.Body.view());
  const bool verified = base::crypto::Ed25519Verify(route.Target.IdentityKey.view(), input,
                                                    publication.Signature.view());
  base::Wipe(input);
  if (!verified) return base::Fail(ErrTargetRouteSignature);
  return body;
}

base::Result<TargetRouteLookup> decodeTargetRouteLookup(const ServiceRequest& request) {
  TargetRouteLookup lookup;
  if (cspwire::UnmarshalExact(request.Payload.view(), lookup) || lookup.Validate() ||
      (lookup.Owner && VerifyLookup(request.Audience, *lookup.Owner)))
    return base::Fail(ErrTargetRouteLookup);
  return lookup;
}

base::Result<PreparedTargetRoutePublication> PrepareTargetRoutePublication(
    const Client& client, base::ByteView body, base::ByteView signature) {
  return prepareTargetRoutePublication(client, body, signature, kOpTargetRoutePublish);
}

base::Result<PreparedTargetRoutePublication> prepareTargetRoutePublication(
    const Client& client, base::ByteView body, base::ByteView signature,
    std::string_view operation) {
  const base::WallTime now = client.wallNow();
  auto bundle = client.loadCurrentBundle(now);
  if (!bundle) return base::Fail(bundle.error());
  auto encoded = cspwire::Marshal(SignedTargetRoutePublication{body, signature});
  if (!encoded) return base::Fail(encoded.error());
  auto decoded = decodeTargetRoutePublication(*encoded, bundle->Audience);
  auto nowMS = now.UnixMillis();
  const bool mobile = operation == kOpMobileTargetRoutePublish;
  if (!decoded || mobile != decoded->Route.MobileAdmission.has_value() || !nowMS || *nowMS < 0 ||
      std::uint64_t(*nowMS) < decoded->Route.PreparedAtMS)
    return base::Fail(ErrTargetRoutePublicationUnavailable);
  auto request = client.prepareWithAccount(operation, *encoded, "", {});
  if (!request) return base::Fail(request.error());
  return PreparedTargetRoutePublication{*request};
}

base::Result<TargetRoute> ExecuteTargetRoutePublication(
    const Client& client, const base::Context& ctx,
    const PreparedTargetRoutePublication& prepared) {
  auto carried = carriedRequest(prepared.request);
  if (!carried || (carried->Operation != kOpTargetRoutePublish &&
                   carried->Operation != kOpMobileTargetRoutePublish))
    return base::Fail(ErrTargetRoutePublicationUnavailable);
  auto decoded = decodeTargetRoutePublication(carried->Payload.view(), carried->Audience);
  if (!decoded) return base::Fail(decoded.error());
  auto body = client.execute(ctx, *prepared.request);
  if (!body) return base::Fail(body.error());
  auto published = cspwire::Marshal(decoded->Route);
  if (body->Status != kStatusOK || !published ||
      !std::ranges::equal(body->Result.view(), *published))
    return base::Fail(ErrTargetRoutePublication);
  return std::move(decoded->Route);
}

base::Result<PreparedTargetRouteLookup> PrepareTargetRouteLookup(const Client& client,
                                                                 const cspidentity::Realm& realm,
                                                                 cspidentity::PublicID publicID,
                                                                 std::string_view channel) {
  return prepareTargetRouteLookup(client, realm, publicID, channel, kOpTargetRouteLookup);
}

base::Result<PreparedTargetRouteLookup> PrepareMobileTargetRouteLookup(
    const Client& client, const cspidentity::Realm& realm, cspidentity::PublicID publicID,
    std::string_view channel) {
  return prepareTargetRouteLookup(client, realm, publicID, channel, kOpMobileTargetRouteLookup);
}

base::Result<TargetRoute> ExecuteTargetRouteLookup(const Client& client, const base::Context& ctx,
                                                   const PreparedTargetRouteLookup& prepared) {
  auto carried = carriedRequest(prepared.request);
  auto payload = cspwire::Marshal(prepared.lookup);
  if (!carried || !payload ||
      (carried->Operation != kOpTargetRouteLookup &&
       carried->Operation != kOpMobileTargetRouteLookup) ||
      !preparedRequestMatches(prepared.request.get(), carried->Operation, *payload))
    return base::Fail(ErrTargetRouteLookupUnavailable);
  auto body = client.execute(ctx, *prepared.request);
  if (!body) return base::Fail(body.error());
  if (body->Status == kStatusUnavailable) return base::Fail(ErrTargetRouteAbsent);

  TargetRoute route;
  const TargetRouteLookup& lookup = prepared.lookup;
  if (body->Status != kStatusOK || cspwire::UnmarshalExact(body->Result.view(), route) ||
      route.Validate() || !(route.Target.Realm == lookup.Realm) ||
      !(route.Target.PublicID == lookup.PublicID) || route.Channel != lookup.Channel ||
      body->IssuedAtMS < route.PreparedAtMS)
    return base::Fail(ErrTargetRouteResultUnavailable);
  if (route.MobileAdmission.has_value() != (carried->Operation == kOpMobileTargetRouteLookup))
    return base::Fail(ErrTargetRouteVariant);
  route.SecurityRelay = cspconnectioninfo::cloneEndpoint(route.SecurityRelay);
  return route;
}

void PrintTo(const PreparedTargetRoutePublication&, std::ostream* os) {
  *os << "prepared target route publication [redacted]";
}

void PrintTo(const PreparedTargetRouteLookup&, std::ostream* os) {
  *os << "prepared target route lookup [redacted]";
}

std::string_view ownedRouteLookupStageWord(ownedRouteLookupStage stage) {
  switch (stage) {
    case ownedRouteLookupStage::kChallengePrepare:
      return "owner_challenge_prepare";
    case ownedRouteLookupStage::kChallengeExchange:
      return "owner_challenge_exchange";
    case ownedRouteLookupStage::kProof:
      return "owner_proof";
    case ownedRouteLookupStage::kLookupPrepare:
      return "owner_lookup_prepare";
    case ownedRouteLookupStage::kRouteExchange:
      return "owner_route_exchange";
    case ownedRouteLookupStage::kMetadata:
      return "owner_metadata";
  }
  return "";
}

base::Result<TargetRoute> LookupOwnedTargetRoute(const Client& client, const base::Context& ctx,
                                                 std::string_view channel,
                                                 base::ByteView signingKey,
                                                 const cspidentity::Binding& owner) {
  return lookupOwnedTargetRoute(client, ctx, channel, signingKey, owner, kOpTargetRouteLookup);
}

namespace {

base::Result<TargetRoute> ownedRouteLookup(const Client& client, const base::Context& ctx,
                                           std::string_view channel, base::ByteView signingKey,
                                           const cspidentity::Binding& owner,
                                           std::string_view operation,
                                           ownedRouteLookupStage& stage) {
  stage = ownedRouteLookupStage::kChallengePrepare;

  if (owner.Validate() || !targetKind(owner.Kind) || !publicHalfIs(signingKey, owner))
    return base::Fail(ErrTargetRouteOwnerUnavailable);
  auto preparedChallenge =
      PrepareOwnedChallenge(client, owner.Realm, kActionLookup, owner.PublicID, signingKey, owner);
  if (!preparedChallenge) return base::Fail(preparedChallenge.error());

  stage = ownedRouteLookupStage::kChallengeExchange;
  auto challenge = atMostTwice([&] { return ExecuteChallenge(client, ctx, *preparedChallenge); });
  if (!challenge) return base::Fail(challenge.error());

  stage = ownedRouteLookupStage::kProof;
  auto selfLookup = SignLookup(signingKey, *challenge, owner, owner);
  if (!selfLookup) return base::Fail(selfLookup.error());

  stage = ownedRouteLookupStage::kLookupPrepare;
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), owner.Realm, owner.PublicID,
                           std::string(channel), std::move(*selfLookup)};
  if (lookup.Validate()) return base::Fail(ErrTargetRouteOwnerUnavailable);
  auto payload = cspwire::Marshal(lookup);
  if (!payload) return base::Fail(payload.error());
  auto request = client.prepareWithAccount(operation, *payload, "", {});
  if (!request) return base::Fail(request.error());
  PreparedTargetRouteLookup prepared{*request, std::move(lookup)};

  stage = ownedRouteLookupStage::kRouteExchange;
  auto route = atMostTwice([&] { return ExecuteTargetRouteLookup(client, ctx, prepared); });
  if (!route) return base::Fail(route.error());

  stage = ownedRouteLookupStage::kMetadata;
  if (!route->Target.Equal(owner) || !route->SecurityNodeStatement.empty() ||
      !route->SecurityNodeStatement.IsNull())
    return base::Fail(ErrTargetRouteOwnerMetadata);
  return route;
}

}  // namespace

base::Result<TargetRoute> lookupOwnedTargetRoute(const Client& client, const base::Context& ctx,
                                                 std::string_view channel,
                                                 base::ByteView signingKey,
                                                 const cspidentity::Binding& owner,
                                                 std::string_view operation,
                                                 ownedRouteLookupStage* reached) {
  ownedRouteLookupStage local = ownedRouteLookupStage::kChallengePrepare;
  ownedRouteLookupStage& stage = reached ? *reached : local;
  auto route = ownedRouteLookup(client, ctx, channel, signingKey, owner, operation, stage);
  // A phone's lookup reports its failures staged, whichever entry it came by.
  if (!route && operation == kOpMobileTargetRouteLookup)
    return base::Fail(mobileOwnedRouteLookupFailure(stage, route.error()));
  return route;
}

base::Result<TargetRoute> LookupOwnedMobileTargetRoute(const Client& client,
                                                       const base::Context& ctx,
                                                       std::string_view channel,
                                                       base::ByteView signingKey,
                                                       const cspidentity::Binding& owner) {
  if (owner.Kind != kTargetKindMobile) return base::Fail(ErrMobileOwnerRoute);
  return lookupOwnedTargetRoute(client, ctx, channel, signingKey, owner,
                                kOpMobileTargetRouteLookup);
}

}  // namespace cspregistryv2
