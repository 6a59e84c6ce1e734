#include "companion/cspregistryv2/media_client.h"

#include "base/random.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/client_trust.h"

namespace cspregistryv2 {

base::Result<std::optional<cspidentity::RegistryTrustBundle>> mediaClientTrust::Load(
    base::WallTime now) const {
  if (store_.RequireCurrentRegistryAuthority(trust_))
    return base::Fail(ErrMediaAuthorityUnavailable);
  // RegistryBundle hands out a value: the key ids and keys are this call's own.
  cspidentity::RegistryTrustBundle bundle = trust_.RegistryBundle();
  if (bundle.ValidateAt(now, 0)) return base::Fail(ErrMediaAuthorityExpired);
  return std::optional(std::move(bundle));
}

base::Error mediaClientTrust::RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                                             base::WallTime now) const {
  auto loaded = Load(now);
  if (!loaded || !*loaded || !sameRegistryBundle(**loaded, bundle)) return ErrMediaAuthorityChanged;
  return {};
}

base::Result<turnaccess::Credentials> MediaCredentialClient::RequestMediaCredentials(
    const base::Context& ctx, const MediaRequestBuilder& builder) const {
  if (!client_) return base::Fail(ErrMediaClientUnavailable);
  return cspregistryv2::RequestMediaCredentials(*client_, ctx, builder);
}

base::Result<MediaCredentialClient> NewMediaCredentialClient(
    const cspregistrytrust::Store& store, const cspconnectioninfo::VerifiedTrust& trust) {
  auto media = std::make_shared<mediaClientTrust>(store, trust);
  if (auto loaded = media->Load(store.TimeNow()); !loaded) return base::Fail(loaded.error());
  auto continuousClock = continuous::NewSystemClock();
  if (!continuousClock) return base::Fail(continuousClock.error());

  auto endpoint = trust.RegistryEndpoint();
  auto dialer = fixedRegistryEndpointDialer::New(
      [trust](const cspconnectioninfo::IPAddress& a) {
        return trust.AllowsRegistryResolvedAddress(a);
      },
      SystemRegistryResolver(), SystemRegistryDialer(), endpoint);
  if (!dialer) return base::Fail(dialer.error());
  (*dialer)->SetTLSNow(store.TimeNowFunc());

  ClientParts parts;
  parts.trust = media;
  parts.dial = [d = *dialer](const base::Context& ctx, const CheckFunc& check) {
    return d->DialContext(ctx, check);
  };
  parts.mediaDial = [d = *dialer](const base::Context& ctx, const CheckFunc& check) {
    return d->DialMediaContext(ctx, check);
  };
  parts.transport = RegistryTransport::ForEndpoint(endpoint);
  parts.random = &base::SystemRandom();
  parts.wallClock = store.TimeNowFunc();
  parts.requestClock = store.RequestTimeFunc();
  parts.continuous = std::move(*continuousClock);
  if (!parts.trust || !parts.dial || !parts.mediaDial || !parts.random || !parts.wallClock ||
      !parts.requestClock || !parts.continuous)
    return base::Fail(ErrClientConfiguration);
  auto client = Client::New(std::move(parts));
  if (!client) return base::Fail(ErrClientConfiguration);
  return MediaCredentialClient(std::move(client));
}

}  // namespace cspregistryv2
