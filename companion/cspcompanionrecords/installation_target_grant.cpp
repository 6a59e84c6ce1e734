#include "companion/cspcompanionrecords/installation_target_grant.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/accountnative/installation_request.h"
#include "companion/cspregistryv2/rendezvous.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {

namespace {

struct wipedBytes {
  base::Bytes& value;
  ~wipedBytes() { base::Wipe(value); }
};
struct wipedText {
  std::string& value;
  ~wipedText() { std::fill(value.begin(), value.end(), '\0'); }
};

bool sameBytes(base::ByteView a, base::ByteView b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

namespace {

class clientChallenger final : public RegistryChallenger {
 public:
  explicit clientChallenger(std::shared_ptr<const cspregistryv2::Client> client)
      : client_(std::move(client)) {}
  base::Result<cspregistryv2::PreparedChallenge> Prepare(
      const cspidentity::Realm& realm, std::string_view action, cspidentity::PublicID publicID,
      base::ByteView privateKey, const cspidentity::Binding& owner) const override {
    if (!client_) return base::Fail(ErrRuntimeAuthorityUnavailable);
    return cspregistryv2::PrepareOwnedChallenge(*client_, realm, action, publicID, privateKey,
                                                owner);
  }
  base::Result<cspregistryv2::IdentityChallenge> Execute(
      const base::Context& ctx, const cspregistryv2::PreparedChallenge& prepared) const override {
    if (!client_) return base::Fail(ErrRuntimeAuthorityUnavailable);
    auto first = cspregistryv2::ExecuteChallenge(*client_, ctx, prepared);
    if (first || ctx.Done()) return first;
    return cspregistryv2::ExecuteChallenge(*client_, ctx, prepared);
  }

 private:
  std::shared_ptr<const cspregistryv2::Client> client_;
};

// Releases an effect lease when the scope ends.
struct heldEffect {
  std::shared_ptr<attachsupervisor::BindingEffectLease> lease;
  void Release() {
    if (lease) lease->Release();
    lease.reset();
  }
  ~heldEffect() { Release(); }
};

}  // namespace

std::shared_ptr<RegistryChallenger> ClientChallenger(
    std::shared_ptr<const cspregistryv2::Client> client) {
  return std::make_shared<clientChallenger>(std::move(client));
}

base::Result<base::Bytes> prepareInstallationEndpointProof(
    const base::Context& ctx, const InstallationGrantServices& services,
    const InstallationApplication& app) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  // 1-2. The application is current and has a post-join context with a registry.
  if (auto err = requireInstallationApplication(ctx, app)) return base::Fail(err);
  auto proofContext = services.PostJoinContext(*app.admission->connection);
  if (!proofContext || !proofContext->registry) return unavailable;
  wipedBytes wipeManifestCopy{proofContext->manifest};

  // 3-4. The companion identity is the trust's companion.
  auto identity = services.CompanionIdentity();
  if (!identity) return base::Fail(identity.error());
  const cspidentity::Binding& companion = identity->Binding;
  if (!proofContext->companion.Equal(companion)) return unavailable;

  // 5-6. A fresh registry challenge.
  auto prepared =
      proofContext->registry->Prepare(companion.Realm, cspregistryv2::kActionRendezvousEndpoint,
                                      companion.PublicID, identity->PrivateKey.view(), companion);
  if (!prepared) return base::Fail(prepared.error());
  auto challenge = proofContext->registry->Execute(ctx, *prepared);
  if (!challenge) return unavailable;
  if (requireInstallationApplication(ctx, app)) return unavailable;

  // 7. Both encodings, hashed.
  auto bindingBytes = cspwire::Marshal(companion);
  if (!bindingBytes) return base::Fail(bindingBytes.error());
  wipedBytes wipeBinding{*bindingBytes};
  const auto bindingSHA = base::crypto::Sha256(*bindingBytes);
  const auto manifestSHA = base::crypto::Sha256(proofContext->manifest);

  // 8. The proof's lifetime on the registry's clock.
  auto lifetime =
      endpointProofLifetime(services.RegistryTime(), proofContext->connectionExpiresAtMS);
  if (!lifetime) return base::Fail(lifetime.error());

  // 9. The rendezvous registration body.
  cspregistryv2::RendezvousRegistrationBody body;
  body.Domain = std::string(cspregistryv2::kRendezvousProofDomain);
  body.Version = cspregistryv2::kRendezvousVersion;
  body.Role = std::string(cspregistryv2::kRoleEndpoint);
  body.ConnectionInfoID = base::NullableBytes(proofContext->connectionInfoID);
  body.RouteHandle = base::NullableBytes(proofContext->routeHandle);
  body.ServiceManifestSHA256 = base::NullableBytes(base::ByteView(manifestSHA));
  body.RelayEndpointID = base::NullableBytes(proofContext->relayEndpointID);
  body.CompanionBindingSHA256 = base::NullableBytes(base::ByteView(bindingSHA));
  body.RequesterBinding = base::NullableBytes(*bindingBytes);
  body.CompanionBinding = base::NullableBytes(*bindingBytes);
  body.Challenge = std::move(*challenge);
  body.IssuedAtMS = lifetime->issuedAtMS;
  body.ExpiresAtMS = lifetime->expiresAtMS;

  // 10-11. Signed while the channel's binding is pinned.
  const auto& committed = *app.committed;
  auto lease = app.runtime->Resolver()->AcquireApplicationEffect(
      ctx, committed.Handle, app.runtime->ApplicationTime(committed));
  if (!lease) return base::Fail(lease.error());
  heldEffect held{*lease};
  if (!held.lease || !(held.lease->Snapshot() == committed.Snapshot) || ctx.Done() ||
      app.admission->requireCurrent())
    return unavailable;
  auto proof = cspregistryv2::SignRendezvousProof(identity->PrivateKey.view(), body);
  held.Release();
  if (!proof) return base::Fail(proof.error());

  // 12. The application is still current.
  if (requireInstallationApplication(ctx, app)) {
    base::Wipe(*proof);
    return unavailable;
  }
  return proof;
}

void PrintTo(const productInstallationAuthority& a, std::ostream* os) { *os << a.String(); }

base::Result<std::shared_ptr<const productInstallationAuthority>> InstallationAuthorityCell::Get(
    const base::Context& ctx, const InstallationGrantServices& services, base::Random& random) {
  if (ctx.Done()) return base::Fail(ErrRuntimeAuthorityUnavailable);
  // Held for the whole creation: one authority per package.
  std::lock_guard lock(installationMu_);
  if (closed_) return base::Fail(ErrRuntimeAuthorityUnavailable);
  if (installation_) return installation_;
  auto transport = services.NewTargetTransport();
  if (!transport) return base::Fail(transport.error());
  auto provider = services.InstallationProvider();
  if (!provider) return base::Fail(ErrRuntimeAuthorityUnavailable);
  auto signer = accountnative::LoadOrCreateInstallation(ctx, std::move(provider), random);
  if (!signer) return base::Fail(signer.error());
  if (ctx.Done()) {
    (*signer)->Close();
    return base::Fail(ctx.Err());
  }
  auto made = std::make_shared<productInstallationAuthority>();
  made->signer = std::move(*signer);
  made->transport =
      std::make_shared<const accountapi::InstallationTargetTransport>(std::move(*transport));
  installation_ = made;
  return installation_;
}

void InstallationAuthorityCell::close() {
  std::lock_guard lock(installationMu_);
  closed_ = true;
  if (installation_ && installation_->signer) installation_->signer->Close();
  installation_.reset();
}

base::Error installationTargetGrant::RequireCurrent(const base::Context& ctx) const {
  if (requireInstallationApplication(ctx, app_)) return ErrRuntimeAuthorityUnavailable;
  const auto& verifier = app_.admission->installation->verifier;
  if (auto err = verifier->prepare(ctx)) return err;
  auto bounds = verifier->Bounds()();
  if (!bounds) return bounds.error();
  if (auto err = grant_.RequireAdmissionAt(values_, bounds->upper)) return err;
  return requireInstallationApplication(ctx, app_);
}

base::Result<std::shared_ptr<const installationTargetGrant>> prepareInstallationTargetGrant(
    const base::Context& outer, const InstallationGrantPreparation& prep,
    const std::shared_ptr<customerRuntimeAdmission>& admission,
    const attachsupervisor::CommittedApplicationBinding& committed,
    cspcustomeraccess::LocalAccessReader reader) {
  const auto unavailable = base::Fail(ErrRuntimeAuthorityUnavailable);
  if (!prep.package || !prep.services || !prep.authority || !admission || !admission->connection ||
      !admission->installation || !admission->installation->verifier)
    return unavailable;
  const InstallationGrantServices& services = *prep.services;
  base::Random& random = prep.random ? *prep.random : base::SystemRandom();

  // 1. Everything below runs inside the package's producer lifetime.
  auto use = services.BeginProducerUse(outer);
  if (!use) return base::Fail(use.error());
  struct endUse {
    std::function<void()>& end;
    ~endUse() {
      if (end) end();
    }
  } ending{use->end};
  const base::Context& ctx = use->ctx;

  const InstallationApplication app{prep.package, prep.packagePorts, prep.runtime,
                                    admission,    &committed,        std::move(reader)};
  auto gate = [&]() { return requireInstallationApplication(ctx, app); };

  // 2-5. The authority and the account service's time.
  if (auto err = gate()) return base::Fail(err);
  auto authority = prep.authority->Get(ctx, services, random);
  if (!authority) return base::Fail(authority.error());
  auto accountTime = (*authority)->transport->Bounds(ctx);
  if (!accountTime) return unavailable;
  const auto lowerS = cspcustomeraccess::unixSeconds(accountTime->lower);
  if (accountTime->lower.IsZero() || !lowerS || *lowerS < 1 ||
      accountTime->upper < accountTime->lower)
    return unavailable;
  if (auto err = gate()) return base::Fail(err);

  // 6-7. The endpoint proof and the companion's identity.
  auto proof = prepareInstallationEndpointProof(ctx, services, app);
  if (!proof) return base::Fail(proof.error());
  wipedBytes wipeProof{*proof};
  auto identity = services.CompanionIdentity();
  if (!identity) return base::Fail(identity.error());

  // 8. Only the manufacturer's registry admits installations.
  const ProductConnection& connection = *admission->connection;
  auto bootstrap = services.RegistryBootstrap(connection);
  if (!bootstrap || connection.AccountDelegatedBootstrap() || bootstrap->DelegationContext())
    return unavailable;
  auto scope = bootstrap->CustomerRuntimeScopeDigest();
  if (!scope) return base::Fail(scope.error());

  // 9. The proof is the companion's own, for its endpoint.
  auto verified = cspregistryv2::VerifyRendezvousProof(*proof, bootstrap->RootAudience());
  if (!verified || verified->Body.Role != cspregistryv2::kRoleEndpoint ||
      !verified->Requester.Equal(identity->Binding) ||
      !verified->Companion.Equal(identity->Binding) ||
      verified->Body.Challenge.Action != "rendezvous_endpoint" ||
      verified->Body.Challenge.ValidateAtIssue(verified->Body.IssuedAtMS))
    return unavailable;
  const std::uint64_t proofExpiresAtMS = verified->Body.ExpiresAtMS;

  // 10. Over the bootstrap trust's own manifest.
  auto manifest = services.ServiceManifestEncoding(connection);
  if (!manifest) return base::Fail(manifest.error());
  wipedBytes wipeManifest{*manifest};
  const auto manifestSHA = base::crypto::Sha256(*manifest);
  if (!sameBytes(manifestSHA, verified->Body.ServiceManifestSHA256)) return unavailable;

  // 11. The packaged release is the connection's, byte for byte.
  auto profile = prep.package->EmbeddedTrustProfile();
  if (!profile) return base::Fail(profile.error());
  auto release = services.PackagedRelease(accountTime->upper);
  if (!release) return base::Fail(release.error());
  wipedBytes wipeRelease{*release};
  {
    base::Bytes theirs = services.ConnectionRelease(connection);
    wipedBytes wipeTheirs{theirs};
    if (release->empty() || !sameBytes(*release, theirs)) return unavailable;
  }

  // 12-14. The admission values and the request's lifetime.
  auto releaseExpiresAtMS = services.ReleaseAuthorityExpiryMS();
  if (!releaseExpiresAtMS) return base::Fail(releaseExpiresAtMS.error());
  const base::Bytes installationKey = (*authority)->signer->PublicKey();
  if (installationKey.size() != 32) return unavailable;
  auto values = installationAdmissionValues(installationKey, identity->Binding.IdentityKey, *proof,
                                            *release, proofExpiresAtMS, *releaseExpiresAtMS);
  if (!values) return base::Fail(values.error());
  auto expires = serviceGrantRequestExpiry(*releaseExpiresAtMS, proofExpiresAtMS,
                                           accountTime->lower, accountTime->upper);
  if (!expires) return base::Fail(expires.error());

  // 15-17. The signed request.
  const std::string operationID = installationOperationID(random);
  ServiceGrantRequest request;
  request.OperationID = operationID;
  request.IssuedAt = static_cast<std::uint64_t>(*lowerS);
  request.Expires = *expires;
  request.RegistryScope = *scope;
  request.ProductRelease = *release;
  request.AdmissionProof = *proof;
  wipedBytes wipeRequestRelease{request.ProductRelease};
  wipedBytes wipeRequestProof{request.AdmissionProof};
  std::string payload = request.Encode();
  wipedText wipePayload{payload};
  auto envelope = accountnative::EncodeInstallationRequest(
      ctx, "service-grant", base::AsBytes(payload), (*authority)->signer.get(),
      identity->PrivateKey.view());
  if (!envelope) return base::Fail(envelope.error());
  wipedBytes wipeEnvelope{*envelope};

  // 18-20. The post, between two gates; its own error stays here.
  if (auto err = gate()) return base::Fail(err);
  auto reply = (*authority)->transport->PostServiceGrant(ctx, operationID, *envelope);
  if (!reply || reply->Grant.empty()) return unavailable;
  if (auto err = gate()) return base::Fail(err);

  // 21-23. The grant, at the authenticated registry time.
  const auto& verifier = admission->installation->verifier;
  if (auto err = verifier->prepare(ctx)) return base::Fail(err);
  auto registryTime = verifier->Bounds()();
  if (!registryTime) return base::Fail(registryTime.error());
  auto policy = profile->AccountPolicy();
  if (!policy) return base::Fail(policy.error());
  auto grant = verifyInstallationTargetGrant(*policy, reply->Grant, bootstrap, *values,
                                             registryTime->upper, operationID);
  if (!grant) return base::Fail(grant.error());

  // 24. The grant, held with the application it was made for.
  auto out = std::make_shared<installationTargetGrant>();
  out->app_ = app;
  out->committed_ = committed;
  out->app_.committed = &out->committed_;
  out->compact_ = std::move(reply->Grant);
  out->grant_ = std::move(*grant);
  out->values_ = *values;
  if (auto err = out->RequireCurrent(ctx)) return base::Fail(err);
  return std::shared_ptr<const installationTargetGrant>(std::move(out));
}

}  // namespace cspcompanionrecords
