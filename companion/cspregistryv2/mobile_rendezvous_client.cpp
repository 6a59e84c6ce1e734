#include "companion/cspregistryv2/mobile_rendezvous_client.h"

#include <algorithm>

#include "base/ct.h"
#include "base/ed25519.h"
#include "companion/cspregistryv2/client_operations.h"
#include "companion/cspregistryv2/mobile_party_checks.h"
#include "companion/cspregistryv2/rendezvous.h"

namespace cspregistryv2 {
namespace {

constexpr std::string_view kOwnerText = "Telvora Mobile Registry owner [redacted]";
// The latest issue time that still leaves room for the longest proof lifetime.
constexpr std::uint64_t kMaxProofIssueMS = kMaxUnixMS - kMaxMobileProofLifetimeMS;
constexpr int kAttempts = 2;

}  // namespace

// ---- Authority ---------------------------------------------------------------

base::Error mobileRendezvousAuthority::requireCurrent(const Client* client,
                                                      base::WallTime now) const {
  if (!client || client != client_) return ErrMobileAuthorizationUnavailable;
  if (parts_.bootstrap.RequireCurrentAt(now) || parts_.node.RequireCurrentAt(now))
    return ErrMobileAuthorizationUnavailable;
  auto reference = client->registryTimeReference();
  if (!reference) return {};
  auto bounds = reference->bounds();
  if (!bounds) return ErrMobileAuthorizationUnavailable;
  for (const auto* trustAt : {&bounds->lower, &bounds->upper})
    if (parts_.bootstrap.RequireCurrentAt(*trustAt)) return ErrMobileAuthorizationUnavailable;
  for (const auto* nodeAt : {&bounds->lower, &bounds->upper})
    if (parts_.node.RequireCurrentAt(*nodeAt)) return ErrMobileAuthorizationUnavailable;
  return {};
}

base::Error mobileRendezvousAuthority::requireAdmissionCurrent(const Client& client,
                                                               base::WallTime now) const {
  if (!client.registryTimeReference()) return ErrMobileAuthorizationUnavailable;
  return requireCurrent(&client, now);
}

base::Error mobileRendezvousAuthority::acceptsProof(const Client& client, base::ByteView proof,
                                                    base::WallTime now) const {
  if (requireAdmissionCurrent(client, now)) return ErrMobileAuthorizationUnavailable;
  auto verified = VerifyMobileRendezvousProof(proof, parts_.bootstrap.Root().Audience);
  if (!verified) return ErrMobileAuthorizationUnavailable;
  const auto& body = verified->Body;
  if (body.Role != parts_.role || !verified->Requester.Equal(parts_.requester) ||
      !std::ranges::equal(body.Proposal.view(), parts_.proposal) ||
      !std::ranges::equal(body.TargetMobileRelease.view(), parts_.targetRelease))
    return ErrMobileAuthorizationUnavailable;
  auto nowMS = mobileWallMillis(now, ErrMobileAuthorizationUnavailable);
  if (!nowMS || *nowMS < body.IssuedAtMS || *nowMS >= body.ExpiresAtMS)
    return ErrMobileAuthorizationUnavailable;
  return {};
}

std::shared_ptr<const mobileRendezvousAuthority> NewMobileAdmissionAuthority(
    const std::shared_ptr<Client>& client, MobileAdmissionParts parts) {
  return std::make_shared<const mobileRendezvousAuthority>(client.get(), std::move(parts));
}

// ---- Client ------------------------------------------------------------------

std::shared_ptr<MobileRendezvousClient> MobileRendezvousClient::New(
    std::shared_ptr<Client> client, std::shared_ptr<const mobileRendezvousAuthority> authority) {
  return std::shared_ptr<MobileRendezvousClient>(
      new MobileRendezvousClient(std::move(client), std::move(authority)));
}

bool MobileRendezvousClient::complete() const {
  return client_ && authority_ && authority_->client() == client_.get();
}

std::string MobileRendezvousClient::String() const { return std::string(kOwnerText); }
void PrintTo(const MobileRendezvousClient&, std::ostream* os) { *os << kOwnerText; }
std::ostream& operator<<(std::ostream& os, const MobileRendezvousClient&) {
  return os << kOwnerText;
}

base::WallTime MobileRendezvousClient::TimeNow() const {
  if (!client_ || !client_->registryTimeReference()) return {};
  return client_->wallNow();
}

base::Error MobileRendezvousClient::SynchronizeTime(const base::Context& ctx) {
  if (!complete() || ctx.Done()) return ErrMobileAuthorizationUnavailable;
  if (auto err = client_->synchronizeRegistryTime(ctx)) return err;
  return authority_->requireAdmissionCurrent(*client_, client_->wallNow());
}

base::Error MobileRendezvousClient::RegisterControllerIdentity(const base::Context& ctx,
                                                               base::ByteView privateKey) {
  if (!complete()) return ErrMobileAuthorizationUnavailable;
  const auto& parts = authority_->parts();
  if (parts.role != kRoleController || parts.requester.Kind != cspidentity::kKindAgent ||
      !mobileControllerProduct(parts.bootstrap.ProductRole()))
    return ErrMobileAuthorizationUnavailable;
  return registerBootstrapIdentity(ctx, client_.get(), privateKey, parts.requester);
}

base::Result<base::Bytes> MobileRendezvousClient::CreateProof(const base::Context& ctx,
                                                              base::ByteView privateKey) {
  if (!complete() || ctx.Done()) return base::Fail(ErrMobileAuthorizationUnavailable);
  const auto& parts = authority_->parts();
  if (!mobileKeyNames(privateKey, parts.requester))
    return base::Fail(ErrMobileAuthorizationUnavailable);
  if (auto err = client_->ensureRegistryTime(ctx)) return base::Fail(err);
  if (authority_->requireCurrent(client_.get(), client_->wallNow()))
    return base::Fail(ErrMobileAuthorizationUnavailable);

  const std::string_view action =
      parts.role == kRoleEndpoint ? kActionRendezvousEndpoint : kActionRendezvousController;
  auto prepared = PrepareOwnedChallenge(*client_, parts.requester.Realm, action,
                                        parts.requester.PublicID, privateKey, parts.requester);
  if (!prepared) return base::Fail(ErrMobileAuthorizationUnavailable);
  base::Result<IdentityChallenge> challenge = base::Fail(ErrMobileAuthorizationUnavailable);
  for (int i = 0; i < kAttempts && !ctx.Done(); ++i) {
    challenge = ExecuteChallenge(*client_, ctx, *prepared);
    if (challenge) break;
  }
  if (!challenge) return base::Fail(challenge.error());

  auto requestTime = client_->requestNow();
  if (!requestTime || authority_->requireCurrent(client_.get(), client_->wallNow()))
    return base::Fail(ErrMobileAuthorizationUnavailable);
  auto requester = cspwire::Marshal(parts.requester);
  auto issued = mobileWallMillis(*requestTime, ErrMobileAuthorizationUnavailable);
  if (!requester || !issued || *issued > kMaxProofIssueMS)
    return base::Fail(ErrMobileAuthorizationUnavailable);

  MobileRendezvousRegistrationBody body;
  body.Domain = std::string(kMobileRendezvousProofDomain);
  body.Version = kMobileRendezvousProofVersion;
  body.Role = parts.role;
  body.Proposal = base::ByteView(parts.proposal);
  body.RequesterBinding = std::move(*requester);
  body.Challenge = std::move(*challenge);
  body.TargetMobileRelease = base::ByteView(parts.targetRelease);
  body.IssuedAtMS = *issued;
  // An unsealed bootstrap has no statement expiry (0), which leaves the
  // body without a lifetime and the signer refuses it.
  body.ExpiresAtMS = std::min({*issued + kMaxMobileProofLifetimeMS, body.Challenge.ExpiresAtMS,
                               parts.bootstrap.MaximumStatementExpiryMS()});
  return SignMobileRendezvousProof(privateKey, body);
}

// ---- Identity bootstrap ------------------------------------------------------

base::Result<IdentityChallenge> bootstrapIdentityChallenge(const base::Context& ctx,
                                                           const Client& client,
                                                           std::string_view action,
                                                           base::ByteView privateKey,
                                                           const cspidentity::Binding& binding) {
  auto prepared =
      PrepareOwnedChallenge(client, binding.Realm, action, binding.PublicID, privateKey, binding);
  if (!prepared) return base::Fail(prepared.error());
  base::Result<IdentityChallenge> challenge = base::Fail(ErrRegistryIdentityUnavailable);
  for (int i = 0; i < kAttempts; ++i) {
    challenge = ExecuteChallenge(client, ctx, *prepared);
    if (challenge) break;
  }
  return challenge;
}

base::Error registerBootstrapIdentity(const base::Context& ctx, Client* client,
                                      base::ByteView privateKey,
                                      const cspidentity::Binding& binding) {
  if (ctx.Done() || !client || binding.Validate() || !mobileKeyNames(privateKey, binding))
    return ErrRegistryIdentityUnavailable;
  if (auto err = client->ensureRegistryTime(ctx)) return err;

  auto lookupChallenge =
      bootstrapIdentityChallenge(ctx, *client, kActionLookup, privateKey, binding);
  if (!lookupChallenge) return lookupChallenge.error();
  auto lookup = SignLookup(privateKey, *lookupChallenge, binding, binding);
  if (!lookup) return lookup.error();
  auto preparedLookup = PrepareLookup(*client, *lookup);
  if (!preparedLookup) return preparedLookup.error();
  base::Error last;
  for (int i = 0; i < kAttempts; ++i) {
    auto found = ExecuteLookupVerified(*client, ctx, *preparedLookup);
    if (found) return RequireCurrentIdentityBinding(*client, *found, binding);
    last = found.error();
    if (base::Is(last, ErrLookupRejected)) break;
  }
  if (!base::Is(last, ErrLookupRejected)) return last;

  // The registry does not know the identity: register it.
  auto registerChallenge =
      bootstrapIdentityChallenge(ctx, *client, kActionRegister, privateKey, binding);
  if (!registerChallenge) return registerChallenge.error();
  auto claim = SignClaim(privateKey, *registerChallenge, binding);
  if (!claim) return claim.error();
  auto commit = PrepareCommit(*client, *claim);
  if (!commit) return commit.error();
  for (int i = 0; i < kAttempts; ++i) {
    auto committed = ExecuteCommitVerified(*client, ctx, *commit);
    if (committed) return RequireCurrentIdentityBinding(*client, *committed, binding);
    last = committed.error();
  }
  return last;
}

}  // namespace cspregistryv2
