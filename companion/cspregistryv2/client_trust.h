// The trust contexts of authenticated registry clients: which registry bundle
// a client signs against and verifies with, decided at every call by the
// shared registry trust store (cspregistrytrust::Store) for one verified
// document.
//
//   verifiedClientTrust          a verified connection trust: the store's
//                                high-water authority for the trust's scope is
//                                the very authority the trust yields, judged at
//                                the store's own wall clock with the
//                                connection's freshness; the time passed in is
//                                not used
//   verifiedProducerClientTrust  the companion's producer trust: the same for
//                                the producer authority, and the producer trust
//                                valid at the time passed in
//
// Both answer Load with a deep copy of the verified document's bundle, and
// RequireCurrent only for a bundle byte-identical to it (sameRegistryBundle).
// Only what follows from the trust alone is made once (the trust prepared
// for the store, the bundle's encoding); the stored authority and the time
// are judged at every call: once another component installs a newer authority for
// the same scope, Load fails with the "unavailable" text and RequireCurrent
// with the "changed" text, without the client being rebuilt. Neither holds a
// lock of its own; the store serialises its checks under its authority lock,
// so neither may be called from inside a bounded attempt of that store.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/producer_trust.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client.h"

namespace cspregistryv2 {

inline const base::FixedError ErrProducerAuthorityUnavailable{
    "Registry producer authority unavailable"};
inline const base::FixedError ErrProducerAuthorityChanged{"Registry producer authority changed"};

// True when both bundles have the same deterministic encoding (the one the
// exact decoder compares against); an encoding failure makes them different,
// and so do the same keys in another order.
bool sameRegistryBundle(const cspidentity::RegistryTrustBundle& a,
                        const cspidentity::RegistryTrustBundle& b);

// The same against `encoded`, the encoding of a bundle made once beforehand (a
// bundle that could not be encoded, nullopt, equals none).
bool sameRegistryBundle(const cspidentity::RegistryTrustBundle& a,
                        const std::optional<base::Bytes>& encoded);
// The deterministic encoding of `bundle`; nullopt when it cannot be encoded.
std::optional<base::Bytes> registryBundleEncoding(const cspidentity::RegistryTrustBundle& bundle);
// Two such encodings of the same bundle: both made and byte-identical.
bool sameRegistryBundleEncoding(const std::optional<base::Bytes>& a,
                                const std::optional<base::Bytes>& b);

class verifiedClientTrust final : public clientTrust {
 public:
  verifiedClientTrust(std::shared_ptr<const cspregistrytrust::Store> store,
                      cspconnectioninfo::VerifiedTrust verified)
      : store_(std::move(store)),
        verified_(std::move(verified)),
        prepared_(verified_),
        bundleEncoding_(registryBundleEncoding(verified_.RegistryBundle())) {}

  // The bundle while the store keeps the trust's authority current, for any
  // `now`; else ErrAuthorityUnavailable ("Registry authority unavailable").
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime now) const override;
  // ErrAuthorityChanged unless `bundle` is the trust's bundle and the store
  // keeps the authority current.
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override;
  base::Error RequireCurrentEncoded(const cspidentity::RegistryTrustBundle& bundle,
                                    const std::optional<base::Bytes>& encoding,
                                    base::WallTime now) const override;

  const std::shared_ptr<const cspregistrytrust::Store>& store() const { return store_; }
  const cspconnectioninfo::VerifiedTrust& verified() const { return verified_; }
  // The trust as the store checks it, prepared once.
  const cspregistrytrust::PreparedVerifiedTrust& prepared() const { return prepared_; }

 private:
  const std::shared_ptr<const cspregistrytrust::Store> store_;
  const cspconnectioninfo::VerifiedTrust verified_;
  const cspregistrytrust::PreparedVerifiedTrust prepared_;
  // The verified bundle's encoding, made once: the bundle cannot change.
  const std::optional<base::Bytes> bundleEncoding_;
};

class verifiedProducerClientTrust final : public clientTrust {
 public:
  verifiedProducerClientTrust(std::shared_ptr<const cspregistrytrust::Store> store,
                              cspconnectioninfo::VerifiedProducerTrust verified)
      : store_(std::move(store)),
        verified_(std::move(verified)),
        prepared_(verified_),
        bundleEncoding_(registryBundleEncoding(verified_.RegistryBundle())) {}

  // The bundle while the producer trust is valid at `now` and the store keeps
  // its authority current; else ErrProducerAuthorityUnavailable.
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime now) const override;
  // ErrProducerAuthorityChanged unless `bundle` is the trust's bundle, the
  // trust is valid at `now` and the store keeps the authority current.
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override;
  base::Error RequireCurrentEncoded(const cspidentity::RegistryTrustBundle& bundle,
                                    const std::optional<base::Bytes>& encoding,
                                    base::WallTime now) const override;

  const std::shared_ptr<const cspregistrytrust::Store>& store() const { return store_; }
  const cspconnectioninfo::VerifiedProducerTrust& verified() const { return verified_; }
  // The store's check of the trust, prepared once (the store's
  // RequireCurrentProducerVerified); ErrProducerAuthorityUnavailable without
  // a store.
  base::Error requireStoreCurrent() const;

 private:
  const std::shared_ptr<const cspregistrytrust::Store> store_;
  const cspconnectioninfo::VerifiedProducerTrust verified_;
  const cspregistrytrust::PreparedProducerTrust prepared_;
  // The verified bundle's encoding, made once: the bundle cannot change.
  const std::optional<base::Bytes> bundleEncoding_;
};

}  // namespace cspregistryv2
