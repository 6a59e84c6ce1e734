// The registry's description of its media credential service: the result of
// a "media_transport" answer. It names the server name and the one
// certificate of the inner TLS 1.3 session that runs over the media
// WebSocket, and the protocol that session speaks.
//
//   auto config = description.clientTLS(clock);        // checks the description first
//   auto tls = cspcarrier::ClientTLS(std::move(conn), *config);
//
// The inner session trusts exactly the described certificate: it is the only
// root, the server's leaf must be byte for byte that certificate, and the
// handshake must end in TLS 1.3 with "qs-media-access/1". A certificate
// without an extended key usage extension counts as one without server
// authentication.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMediaTransportDomain = "QS Registry Media TLS transport v1";
inline constexpr std::size_t kMaxMediaTLSNameBytes = 253;
inline constexpr std::size_t kMaxMediaCertificateBytes = 4096;
inline constexpr std::size_t kMaxRecommendedNodeBytes = 64;

struct MediaTransportDescription {
  std::string Domain;               // kMediaTransportDomain
  std::string TLSName;              // the inner session's server name, 1 to 253 bytes
  std::string ALPN;                 // "qs-media-access/1"
  base::NullableBytes Certificate;  // DER X.509, 1 to 4096 bytes
  std::string RecommendedNode;      // omitted when empty; at most 64 bytes

  static constexpr auto CborFields() {
    using cspwire::Field;
    using D = MediaTransportDescription;
    return cspwire::CborRecord(Field<&D::Domain>(1), Field<&D::TLSName>(2), Field<&D::ALPN>(3),
                               Field<&D::Certificate>(4),
                               Field<&D::RecommendedNode>(5, cspwire::kOmitEmpty));
  }

  // Nothing, or turnaccess::ErrConfiguration for any of: the label and the
  // protocol; the zero time; a TLSName of 0 or over 253 bytes or holding NUL,
  // CR, LF, TAB, space, "/", ":" or "@"; a certificate of 0 or over 4096
  // bytes; a RecommendedNode over 64 bytes, not starting with a-z or 0-9 or
  // holding other bytes than a-z, 0-9, "-", "." and "_"; a certificate that
  // does not parse (whole), is not valid at `now` (not before its start,
  // before its end), is not valid for TLSName as a host name or does not list
  // server authentication among its extended key usages.
  base::Error ValidateAt(base::WallTime now) const;

  // The inner session's client settings: ValidateAt at clock() first (its
  // error unchanged); then TLS 1.3 only, the described certificate as the
  // only root, TLSName as server name, the one protocol ALPN, validity judged
  // at `clock`, and a connection check refusing, with turnaccess::ErrAdmission
  // (a failed handshake), anything but TLS 1.3, "qs-media-access/1", a
  // verified chain and the described certificate as the server's leaf.
  base::Result<cspcarrier::TLSClientConfig> clientTLS(const cspcarrier::WallClockFunc& clock) const;
};

}  // namespace cspregistryv2
