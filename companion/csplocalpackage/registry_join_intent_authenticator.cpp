#include "companion/csplocalpackage/registry_join_intent_authenticator.h"

#include <utility>

#include "base/clock.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/package_registry_time.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspidentity/join_lookup.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/cspregistrytrust/authority_record.h"

namespace csplocalpackage {
namespace {

constexpr std::string_view kCompanionRole = "qs-companion";

class clientJoinBindingResolver final : public JoinBindingResolver {
 public:
  explicit clientJoinBindingResolver(std::shared_ptr<const cspregistryv2::Client> client)
      : client_(std::move(client)) {}
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteView request) const override {
    return client_->ResolveJoinBinding(ctx, request);
  }

 private:
  std::shared_ptr<const cspregistryv2::Client> client_;
};

// A failure of kind `kind` after the request clock: what the cause itself
// names when safeProductFailureCategory knows it, else the kind.
base::Error lookupFailure(const base::Error& cause,
                          cspjoinruntime::AuthenticationFailureKind kind) {
  return cspcompanionrecords::safeProductFailureCategory(
      cause, cspjoinruntime::NewAuthenticationFailure(kind));
}

// Deep copy of a bundle: every byte array fresh.
cspidentity::RegistryTrustBundle copyBundle(const cspidentity::RegistryTrustBundle& b) {
  cspidentity::RegistryTrustBundle out = b;
  out.PreferredKeyID = base::NullableBytes(b.PreferredKeyID);
  out.Keys.clear();
  for (const auto& k : b.Keys) {
    cspidentity::RegistryTrustKey key = k;
    key.KeyID = base::NullableBytes(k.KeyID);
    key.PublicKey = base::NullableBytes(k.PublicKey);
    out.Keys.push_back(std::move(key));
  }
  return out;
}

struct authenticatorState {
  LocalPackage* pkg = nullptr;
  RegistryJoinAuthenticatorConfig config;
  joinLookupVerifierCache verifiers;
};

base::Result<cspjoinruntime::AuthenticatedBinding> authenticate(authenticatorState& s,
                                                                const base::Context& ctx,
                                                                base::ByteView intent,
                                                                cspjoinflow::Time intentTime) {
  const RegistryJoinAuthenticatorConfig& c = s.config;
  if (intentTime.IsZero()) return base::Fail(ErrAgentLookupRejected);

  auto identity =
      cspcompanionrecords::companionIdentityMaterial(s.pkg->vault(), s.pkg->authority().get());
  if (!identity) return base::Fail(ErrCompanionIdentityUnavailableForJoin);
  // The key copy is wiped when `identity` goes, on every way out; earlier
  // where it is no longer needed.
  if (!c.Trust.Companion().Equal(identity->Binding)) return base::Fail(ErrLocalIdentityMismatch);

  const cspidentity::RegistryTrustBundle bundle = copyBundle(c.Trust.RegistryBundle());
  const cspregistrytrust::Store& store = s.pkg->trustStore();
  if (store.RequireCurrentVerified(c.Trust)) return base::Fail(ErrCurrentRegistryTrustUnavailable);
  auto digest = cspregistrytrust::BundleDigest(bundle);
  if (!digest) return base::Fail(ErrCurrentRegistryTrustRejected);
  const base::WallTime intentWall = base::WallTime::FromUnixNanosFloor(intentTime.UnixNanos());
  auto verifier = s.verifiers.verifierFor(bundle, *digest, intentWall);
  if (!verifier) return base::Fail(verifier.error());

  const base::WallTime requestAt = c.requestNow();
  if (requestAt.IsZero())
    return base::Fail(
        cspjoinruntime::NewAuthenticationFailure(cspjoinruntime::AuthenticationRequestUnprepared));
  base::Random& random = c.Random != nullptr ? *c.Random : base::SystemRandom();
  auto lookup = cspidentity::BuildIntentJoinBindingLookup(
      identity->PrivateKey.view(), intent, bundle.Audience, kJoinLookupRequestLifetime,
      identity->Binding, bundle.PreferredKeyID.view(), requestAt, random);
  identity->PrivateKey.Clear();
  if (!lookup)
    return base::Fail(
        lookupFailure(lookup.error(), cspjoinruntime::AuthenticationRequestUnprepared));

  base::Result<base::Bytes> response = base::Fail(ErrAgentLookupRejected);
  {
    auto [callCtx, cancel] =
        base::WithTimeout(ctx, kJoinLookupCallLimit, base::SystemContinuousClock());
    response = c.Registry->ResolveJoinBinding(callCtx, lookup->Request);
    cancel();
  }
  const base::WallTime receivedAt = c.Now();
  if (!response)
    return base::Fail(
        lookupFailure(response.error(), cspjoinruntime::AuthenticationResponseUnavailable));
  if (base::Error err = cspidentity::ValidateJoinLookupReceiptWindow(requestAt, receivedAt))
    return base::Fail(lookupFailure(err, cspjoinruntime::AuthenticationReceiptWindow));
  if (base::Error err =
          (*verifier)->Verify(lookup->Request, *response, lookup->Subject, receivedAt))
    return base::Fail(lookupFailure(err, cspjoinruntime::AuthenticationResponseRejected));
  if (base::Error err = store.RequireCurrentVerified(c.Trust))
    return base::Fail(lookupFailure(err, cspjoinruntime::AuthenticationAuthorityChanged));

  // Each durable effect of the Join runs only while this trust's authority
  // is still the store's current one.
  cspjoinruntime::AuthorityEffect effect =
      [store, trust = c.Trust](const cspjoinruntime::CommitStep& step) -> base::Error {
    return store.WithCurrentVerified(
        trust, [&](base::WallTime t) { return step(cspjoinflow::Time::FromWallTime(t)); });
  };
  auto authenticated = cspjoinruntime::NewAuthenticatedBinding(std::move(effect), lookup->Subject);
  if (!authenticated) return base::Fail(authenticated.error());
  if (c.observeAuthenticated && c.observeAuthenticated(intent, lookup->Subject, intentTime))
    return base::Fail(ErrAgentProjectionRejected);
  return authenticated;
}

}  // namespace

std::shared_ptr<const JoinBindingResolver> joinBindingResolverOf(
    std::shared_ptr<const cspregistryv2::Client> client) {
  if (!client) return nullptr;
  return std::make_shared<clientJoinBindingResolver>(std::move(client));
}

base::Result<std::shared_ptr<cspidentity::JoinLookupResponseVerifier>>
joinLookupVerifierCache::verifierFor(const cspidentity::RegistryTrustBundle& bundle,
                                     const std::array<std::uint8_t, 32>& digest,
                                     base::WallTime at) {
  std::lock_guard lock(mu_);
  std::uint8_t differ = 0;
  for (std::size_t i = 0; i < digest.size(); ++i) differ |= std::uint8_t(digest[i] ^ digest_[i]);
  if (verifier_ && differ == 0) return verifier_;
  auto built = cspidentity::NewJoinLookupResponseVerifier(bundle, bundle.Revision, at);
  if (!built) return base::Fail(ErrCurrentRegistryTrustRejected);
  verifier_ = std::shared_ptr<cspidentity::JoinLookupResponseVerifier>(std::move(*built));
  digest_ = digest;
  return verifier_;
}

base::Result<cspsessionhosts::JoinIntentAuthenticator> newRegistryJoinIntentAuthenticator(
    LocalPackage* pkg, RegistryJoinAuthenticatorConfig config) {
  if (pkg == nullptr || !config.Registry || config.Trust.ProductRole() != kCompanionRole)
    return base::Fail(ErrJoinRegistryAuthenticatorUnavailable);
  if (!config.Now || !config.requestNow)
    return base::Fail(cspcompanionrecords::ErrRegistryTimeUnavailable);
  if (!pkg->trustStore().InstallVerified(config.Trust))
    return base::Fail(ErrRegistryTrustInstallationRejected);
  auto state = std::make_shared<authenticatorState>();
  state->pkg = pkg;
  state->config = std::move(config);
  return cspsessionhosts::JoinIntentAuthenticator(
      [state](const base::Context& ctx, base::ByteView intent, cspjoinflow::Time intentTime) {
        return authenticate(*state, ctx, intent, intentTime);
      });
}

}  // namespace csplocalpackage
