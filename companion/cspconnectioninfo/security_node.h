// Security relay node trust: the registry-signed statement that names one
// relay node (identity, revision, endpoint) and binds it to an audience,
// channel, realm, service routing manifest and registry key, verified against
// the registry authority that admitted it.
//
// A VerifiedSecurityNodeTrust has no serialised form: it carries no CBOR
// description, so cspwire::Marshal and cspwire::UnmarshalExact do not compile
// for it or for any record that holds one. Where a caller goes through the
// generic MarshalCBOR / UnmarshalCBOR pair, both fail. A node crosses a storage
// or process boundary only as its statement bytes (StatementBytes), and the
// receiving side verifies them again; there is no other way to obtain a
// sealed record.
//
//   auto node = VerifySecurityNodeForBootstrapAt(statement, now, bootstrap);
//   if (!node) return node.error();   // may hold a ClockValidityError
//   if (base::Error err = node->RequireCurrentAt(later)) return err;
//   Dial(node->Endpoint());
//
// Records are immutable values; every reader hands out a copy, and the zero
// record answers every reader with empty values.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspconnectioninfo/artifact_profile.h"
#include "companion/cspconnectioninfo/endpoint.h"
#include "companion/cspidentity/identity_text.h"
#include "companion/cspidentity/registry_bodies.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/cbor.h"

namespace cspconnectioninfo {

// Ends with one zero byte, which belongs to the label.
inline constexpr std::string_view kSecurityNodeSignatureLabel{
    "QS Security Relay node trust signature v1\0", 42};
inline constexpr std::size_t kMaxSecurityNodeStatementBytes = 4096;

inline const base::FixedError ErrSecurityNodeTrust{"Security node trust rejected"};
inline const base::FixedError ErrSecurityNodeEndpoint{"Security node endpoint rejected"};
inline const base::FixedError ErrSecurityNodeAuthority{"Security node authority unavailable"};
inline const base::FixedError ErrSecurityNodeNotSerializable{
    "verified Security node trust is not serializable"};
inline const base::FixedError ErrSecurityNodeNotDeserializable{
    "verified Security node trust is not deserializable"};

// The signed statement as carried and stored: {1 Body: the encoded
// cspidentity::SecurityNodeStatementBody, 2 Signature: 64 bytes}.
struct SecurityNodeStatementEnvelope {
  base::NullableBytes Body;
  base::NullableBytes Signature;
  static constexpr auto CborFields() {
    using cspwire::Field;
    using E = SecurityNodeStatementEnvelope;
    return cspwire::CborRecord(Field<&E::Body>(1), Field<&E::Signature>(2));
  }
  friend bool operator==(const SecurityNodeStatementEnvelope&,
                         const SecurityNodeStatementEnvelope&) = default;
};

class VerifiedSecurityNodeTrust {
 public:
  // The zero record: not sealed, every reader empty.
  VerifiedSecurityNodeTrust();
  // Copied, moved and destroyed out of line (security_node.cpp): the record
  // is large.
  VerifiedSecurityNodeTrust(const VerifiedSecurityNodeTrust&);
  VerifiedSecurityNodeTrust(VerifiedSecurityNodeTrust&&) noexcept;
  VerifiedSecurityNodeTrust& operator=(const VerifiedSecurityNodeTrust&);
  VerifiedSecurityNodeTrust& operator=(VerifiedSecurityNodeTrust&&) noexcept;
  ~VerifiedSecurityNodeTrust();

  // Current at `now`: sealed, a time given, the statement inside its own
  // window with its endpoint still valid, the authority not expired, the root
  // and the bundle valid. Callers holding an interval of possible times call
  // it once for each bound. Errors: ErrSecurityNodeAuthority.
  base::Error RequireCurrentAt(base::WallTime now) const;

  // A deep copy of the node's endpoint.
  FixedServiceEndpoint Endpoint() const { return cloneEndpoint(endpoint_); }
  // A copy of the signed statement exactly as it was verified.
  base::Bytes StatementBytes() const { return encoded_; }
  std::string NodeID() const { return body_.NodeID; }
  std::uint64_t NodeRevision() const { return body_.NodeRevision; }
  // The authority's latest usable instant (the maximumExpiresAtMS it was
  // verified under); 0 on the zero record.
  std::uint64_t AuthorityExpiresMS() const { return authorityExpiresMS_; }
  // The statement's own ExpiresAtMS; 0 on the zero record.
  std::uint64_t StatementExpiresAtMS() const { return sealed_ ? body_.ExpiresAtMS : 0; }
  bool Sealed() const { return sealed_; }

  // Always ErrSecurityNodeNotSerializable.
  base::Result<base::Bytes> MarshalCBOR() const;
  // Clears this record, then fails with ErrSecurityNodeNotDeserializable.
  base::Error UnmarshalCBOR(base::ByteView data);

  // "verified Security node trust [redacted]".
  std::string String() const;

 private:
  friend base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
      base::ByteView, const cspidentity::Realm&, std::string_view, std::uint64_t,
      const ArtifactRootEntry&, const cspidentity::RegistryTrustBundle&, base::ByteView,
      base::WallTime);

  bool sealed_ = false;
  cspidentity::SecurityNodeStatementBody body_;
  FixedServiceEndpoint endpoint_;
  base::Bytes encoded_;
  ArtifactRootEntry root_;
  cspidentity::RegistryTrustBundle bundle_;
  std::uint64_t authorityExpiresMS_ = 0;
};

void PrintTo(const VerifiedSecurityNodeTrust& node, std::ostream* os);

// The statement verified against one authority: its realm, its channel, its
// expiry (maximumExpiresAtMS), root, registry trust bundle and the SHA-256 of
// its manifest body. Statement form, bindings, root and bundle, the signing
// key and the signature: ErrSecurityNodeTrust; the endpoint:
// ErrSecurityNodeEndpoint; then the clock at `now` (both ends inclusive):
// ClockValidity(true, false) before NotBeforeMS, ClockValidity(false, false)
// after ExpiresAtMS. The entry points that take the authority from a trust
// record are VerifySecurityNodeForBootstrapAt (bootstrap_trust.h) and the
// producer trust's.
base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
    base::ByteView statement, const cspidentity::Realm& expectedRealm,
    std::string_view expectedChannel, std::uint64_t authorityExpiresMS,
    const ArtifactRootEntry& root, const cspidentity::RegistryTrustBundle& bundle,
    base::ByteView manifestSHA256, base::WallTime now);

// The node's endpoint: the body valid at atMS, its EndpointCBOR an exact
// FixedServiceEndpoint with the body's NodeKeySHA256, valid for the body's
// channel as a "relay_frame_service_v2" endpoint. Errors:
// ErrSecurityNodeEndpoint.
base::Result<FixedServiceEndpoint> securityNodeEndpointAt(
    std::uint64_t atMS, const cspidentity::SecurityNodeStatementBody& body);

// A point in time as Unix milliseconds; nullopt for the zero time or a time
// before the epoch (both count as missing).
std::optional<std::uint64_t> presentMillis(base::WallTime t);

}  // namespace cspconnectioninfo
