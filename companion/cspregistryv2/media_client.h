// The media credential client of one verified connection: a registry client
// whose trust is the registry trust store together with the connection's
// verified service trust, dialling only the connection's registry endpoint.
//
//   auto media = NewMediaCredentialClient(store, verifiedTrust);
//   auto credentials = media->RequestMediaCredentials(ctx, builder);  // media_transport.h
//
// Its trust (mediaClientTrust) holds while the store's current registry
// authority is the one of the verified trust and the trust's registry bundle
// is valid; the bundle it answers is a deep copy of the trust's. A client is
// made for each request by its caller and keeps nothing but its registry
// client; it may be used from several tasks at once.
#pragma once

#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/verified_trust.h"
#include "companion/cspregistrytrust/store.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/media_transport.h"

namespace cspregistryv2 {

inline const base::FixedError ErrMediaAuthorityUnavailable{"Registry Media authority unavailable"};
inline const base::FixedError ErrMediaAuthorityExpired{"Registry Media authority expired"};
inline const base::FixedError ErrMediaAuthorityChanged{"Registry Media authority changed"};
inline const base::FixedError ErrMediaClientUnavailable{"Registry Media client unavailable"};

class mediaClientTrust final : public clientTrust {
 public:
  mediaClientTrust(cspregistrytrust::Store store, cspconnectioninfo::VerifiedTrust trust)
      : store_(std::move(store)), trust_(std::move(trust)) {}

  // ErrMediaAuthorityUnavailable unless the store's current registry
  // authority is the verified trust's (store.h); ErrMediaAuthorityExpired
  // unless the trust's bundle is valid at `now`. The bundle, copied.
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime now) const override;
  // Load at `now` gives a bundle equal to `bundle` (sameRegistryBundle);
  // else ErrMediaAuthorityChanged.
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override;

 private:
  cspregistrytrust::Store store_;
  cspconnectioninfo::VerifiedTrust trust_;
};

class MediaCredentialClient {
 public:
  explicit MediaCredentialClient(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // ErrMediaClientUnavailable without a registry client; otherwise the
  // exchange of media_transport.h.
  base::Result<turnaccess::Credentials> RequestMediaCredentials(
      const base::Context& ctx, const MediaRequestBuilder& builder) const;

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
};

// The client for `store` and `trust`, in order (errors unchanged): the media
// trust loads at the store's TimeNow; the system continuous clock; a fixed
// endpoint dialer for a copy of the trust's registry endpoint with the
// trust's address rule, the system resolver, a TCP dialer with a 30 s
// keep-alive and the store's wall clock for TLS; then the registry client
// with the dialer's registry and media dials, the system random source, the
// store's TimeNow and RequestTime as wall and request clocks and no
// authority (ErrClientConfiguration for a missing part).
base::Result<MediaCredentialClient> NewMediaCredentialClient(
    const cspregistrytrust::Store& store, const cspconnectioninfo::VerifiedTrust& trust);

}  // namespace cspregistryv2
