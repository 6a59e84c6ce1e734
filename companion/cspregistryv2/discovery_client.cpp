// The discovery client's trust over the packaged bootstrap and its
// construction beside a public time client (its operations are
// discovery_operations.cpp's).
#include "companion/cspregistryv2/discovery_client.h"

#include "base/random.h"
#include "companion/cspregistryv2/client_authority.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/client_registry_time.h"
#include "companion/cspregistryv2/client_trust.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {
namespace {

// The deterministic array [root, manifest body, bundle, endpoint].
base::Result<base::Bytes> authorityEncoding(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& t) {
  base::Bytes out{0x84};
  auto add = [&out](const auto& value) {
    auto encoded = cspwire::Marshal(value);
    if (!encoded) return false;
    out.insert(out.end(), encoded->begin(), encoded->end());
    return true;
  };
  if (!add(t.Root()) || !add(t.Manifest()) || !add(t.RegistryBundle()) ||
      !add(t.RegistryEndpoint()))
    return base::Fail(ErrDiscoveryTimeAuthority);
  return out;
}

}  // namespace

base::Error bootstrapTrustStore::WithCurrentBootstrapVerifiedBoundedAttemptAt(
    const base::Context&, const cspconnectioninfo::VerifiedRegistryBootstrapTrust&, base::WallTime,
    const std::function<base::Error()>&) const {
  return ErrDiscoveryAuthorityUnavailable;
}

std::function<base::Error(base::WallTime)> bootstrapTrustStore::BootstrapCheck(
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) const {
  return [this, trust](base::WallTime at) { return RequireCurrentBootstrapVerifiedAt(trust, at); };
}

verifiedBootstrapClientTrust::verifiedBootstrapClientTrust(
    std::shared_ptr<const bootstrapTrustStore> store,
    cspconnectioninfo::VerifiedRegistryBootstrapTrust verified)
    : store_(std::move(store)),
      verified_(std::move(verified)),
      check_(store_ ? store_->BootstrapCheck(verified_) : nullptr),
      bundleEncoding_(registryBundleEncoding(verified_.RegistryBundle())) {}

bool verifiedBootstrapClientTrust::currentAt(base::WallTime t) const {
  return store_ && check_ && !verified_.RequireCurrentAt(t) && !check_(t);
}

base::Result<std::optional<cspidentity::RegistryTrustBundle>> verifiedBootstrapClientTrust::Load(
    base::WallTime t) const {
  if (!currentAt(t)) return base::Fail(ErrDiscoveryAuthorityUnavailable);
  return std::optional(verified_.RegistryBundle());
}

base::Error verifiedBootstrapClientTrust::RequireCurrent(
    const cspidentity::RegistryTrustBundle& bundle, base::WallTime t) const {
  if (!currentAt(t) || !sameRegistryBundle(bundle, bundleEncoding_))
    return ErrDiscoveryAuthorityChanged;
  return {};
}

base::Error verifiedBootstrapClientTrust::RequireCurrentEncoded(
    const cspidentity::RegistryTrustBundle&, const std::optional<base::Bytes>& encoding,
    base::WallTime t) const {
  if (!currentAt(t) || !sameRegistryBundleEncoding(encoding, bundleEncoding_))
    return ErrDiscoveryAuthorityChanged;
  return {};
}

bool samePublicTimeAuthority(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& a,
                             const cspconnectioninfo::VerifiedRegistryBootstrapTrust& b) {
  auto [idA, validA] = a.RegistryScope().ID();
  auto [idB, validB] = b.RegistryScope().ID();
  if (!validA || !validB || idA != idB) return false;
  auto ea = authorityEncoding(a);
  auto eb = authorityEncoding(b);
  return ea && eb && *ea == *eb;
}

base::Result<std::shared_ptr<DiscoveryClient>> NewDiscoveryClientWithPublicTime(
    std::shared_ptr<const bootstrapTrustStore> store, const PublicTimeClient& publicTime,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap) {
  if (!publicTime.client() || !samePublicTimeAuthority(publicTime.authority(), bootstrap))
    return base::Fail(ErrDiscoveryTimeAuthority);
  auto reference = publicTime.client()->registryTimeReference();
  if (!publicTime.Bounds() || !reference || !reference->source())
    return base::Fail(ErrDiscoveryTimeReference);

  if (!store) return base::Fail(ErrDiscoveryUnavailable);
  auto trust = std::make_shared<verifiedBootstrapClientTrust>(store, bootstrap);
  if (!trust->Load(store->TimeNow())) return base::Fail(ErrDiscoveryUnavailable);
  // The adopted reference's clock serves the client; a system clock is
  // still required to be readable, as for every client.
  if (auto system = continuous::NewSystemClock(); !system) return base::Fail(system.error());

  const cspconnectioninfo::FixedServiceEndpoint endpoint = bootstrap.RegistryEndpoint();
  auto made = newBootstrapEndpointDialer(endpoint);
  if (!made) return base::Fail(made.error());
  std::shared_ptr<fixedRegistryEndpointDialer> dialer = *made;

  ClientParts parts;
  parts.trust = trust;
  parts.dial = [dialer](const base::Context& ctx, const CheckFunc& check) {
    return dialer->DialContext(ctx, check);
  };
  parts.transport = RegistryTransport::ForEndpoint(endpoint);
  parts.random = &base::SystemRandom();
  parts.wallClock = [store] { return store->TimeNow(); };
  parts.continuous = reference->source();
  parts.registryTime = reference;  // the very object the public time client holds
  parts.bootstrapDialer = dialer;
  if (!parts.trust || !parts.dial || !parts.random || !parts.wallClock || !parts.continuous)
    return base::Fail(ErrClientConfiguration);

  std::shared_ptr<DiscoveryClient> out(new DiscoveryClient());
  out->client_ = Client::New(std::move(parts));
  out->verified_ = bootstrap;
  dialer->SetTLSNow([weak = std::weak_ptr<Client>(out->client_)] {
    auto client = weak.lock();
    return client ? client->wallNow() : base::WallTime();
  });
  if (base::Error err = out->client_->validateRegistryIntervalTrust(bootstrap.RegistryBundle()))
    return base::Fail(err);
  return out;
}

}  // namespace cspregistryv2
