#include "companion/cspregistryv2/client_trust.h"

#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

bool sameRegistryBundle(const cspidentity::RegistryTrustBundle& a,
                        const cspidentity::RegistryTrustBundle& b) {
  auto ea = cspwire::Marshal(a);
  auto eb = cspwire::Marshal(b);
  return ea && eb && *ea == *eb;
}

std::optional<base::Bytes> registryBundleEncoding(const cspidentity::RegistryTrustBundle& bundle) {
  auto encoded = cspwire::Marshal(bundle);
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

bool sameRegistryBundle(const cspidentity::RegistryTrustBundle& a,
                        const std::optional<base::Bytes>& encoded) {
  if (!encoded) return false;
  auto ea = cspwire::Marshal(a);
  return ea && *ea == *encoded;
}

bool sameRegistryBundleEncoding(const std::optional<base::Bytes>& a,
                                const std::optional<base::Bytes>& b) {
  return a && b && *a == *b;
}

// ---- verifiedClientTrust ------------------------------------------------------------

base::Result<std::optional<cspidentity::RegistryTrustBundle>> verifiedClientTrust::Load(
    base::WallTime) const {
  if (!store_ || store_->RequireCurrentPreparedVerified(prepared_))
    return base::Fail(ErrAuthorityUnavailable);
  return std::optional(verified_.RegistryBundle());
}

base::Error verifiedClientTrust::RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                                                base::WallTime) const {
  if (!sameRegistryBundle(bundle, bundleEncoding_) || !store_ ||
      store_->RequireCurrentPreparedVerified(prepared_))
    return ErrAuthorityChanged;
  return {};
}

base::Error verifiedClientTrust::RequireCurrentEncoded(const cspidentity::RegistryTrustBundle&,
                                                       const std::optional<base::Bytes>& encoding,
                                                       base::WallTime) const {
  if (!sameRegistryBundleEncoding(encoding, bundleEncoding_) || !store_ ||
      store_->RequireCurrentPreparedVerified(prepared_))
    return ErrAuthorityChanged;
  return {};
}

// ---- verifiedProducerClientTrust ------------------------------------------------------

base::Result<std::optional<cspidentity::RegistryTrustBundle>> verifiedProducerClientTrust::Load(
    base::WallTime now) const {
  if (!store_ || verified_.RequireCurrentAt(now) || requireStoreCurrent())
    return base::Fail(ErrProducerAuthorityUnavailable);
  return std::optional(verified_.RegistryBundle());
}

base::Error verifiedProducerClientTrust::RequireCurrent(
    const cspidentity::RegistryTrustBundle& bundle, base::WallTime now) const {
  if (!sameRegistryBundle(bundle, bundleEncoding_) || !store_ || verified_.RequireCurrentAt(now) ||
      requireStoreCurrent())
    return ErrProducerAuthorityChanged;
  return {};
}

base::Error verifiedProducerClientTrust::RequireCurrentEncoded(
    const cspidentity::RegistryTrustBundle&, const std::optional<base::Bytes>& encoding,
    base::WallTime now) const {
  if (!sameRegistryBundleEncoding(encoding, bundleEncoding_) || !store_ ||
      verified_.RequireCurrentAt(now) || requireStoreCurrent())
    return ErrProducerAuthorityChanged;
  return {};
}

base::Error verifiedProducerClientTrust::requireStoreCurrent() const {
  if (!store_) return ErrProducerAuthorityUnavailable;
  return store_->RequireCurrentPreparedProducer(prepared_);
}

}  // namespace cspregistryv2
