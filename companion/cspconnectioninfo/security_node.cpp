#include "companion/cspconnectioninfo/security_node.h"

#include "base/ct.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspidentity/registry_trust.h"
#include "companion/cspwire/fields.h"

namespace cspconnectioninfo {
namespace {

// The signing key of a statement: the bundle key it names whose window covers
// the statement's. The end is compared as NotAfterMS >= ExpiresAtMS although
// NotAfterMS is the key's first unusable millisecond, one millisecond looser
// than the windows elsewhere: the registry signs statements that end exactly
// at their key's end and relies on them being accepted.
const cspidentity::RegistryTrustKey* SigningKey(const cspidentity::RegistryTrustBundle& bundle,
                                                const cspidentity::SecurityNodeStatementBody& s) {
  for (const auto& key : bundle.Keys) {
    if (key.KeyID.size() == s.RegistryKeyID.size() &&
        base::crypto::ConstantTimeEqual(key.KeyID, s.RegistryKeyID) &&
        key.NotBeforeMS <= s.NotBeforeMS && key.NotAfterMS >= s.ExpiresAtMS)
      return &key;
  }
  return nullptr;
}

// What a later time can change of a bundle that passed ValidateAt whole when
// the statement was sealed: whether its preferred key is still active.
bool PreferredKeyActiveAt(const cspidentity::RegistryTrustBundle& bundle, base::WallTime now) {
  for (const auto& key : bundle.Keys) {
    if (key.KeyID.size() == bundle.PreferredKeyID.size() &&
        base::crypto::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID))
      return cspidentity::timeWithin(now, key.NotBeforeMS, key.NotAfterMS);
  }
  return false;
}

bool Digest32Equal(base::ByteView a, base::ByteView b) {
  return a.size() == 32 && b.size() == 32 && base::crypto::ConstantTimeEqual(a, b);
}

}  // namespace

VerifiedSecurityNodeTrust::VerifiedSecurityNodeTrust() = default;
VerifiedSecurityNodeTrust::VerifiedSecurityNodeTrust(const VerifiedSecurityNodeTrust&) = default;
VerifiedSecurityNodeTrust::VerifiedSecurityNodeTrust(VerifiedSecurityNodeTrust&&) noexcept =
    default;
VerifiedSecurityNodeTrust& VerifiedSecurityNodeTrust::operator=(const VerifiedSecurityNodeTrust&) =
    default;
VerifiedSecurityNodeTrust& VerifiedSecurityNodeTrust::operator=(
    VerifiedSecurityNodeTrust&&) noexcept = default;
VerifiedSecurityNodeTrust::~VerifiedSecurityNodeTrust() = default;

std::optional<std::uint64_t> presentMillis(base::WallTime t) {
  auto ms = t.UnixMillis();
  if (!ms || *ms < 0) return std::nullopt;
  return std::uint64_t(*ms);
}

base::Result<FixedServiceEndpoint> securityNodeEndpointAt(
    std::uint64_t atMS, const cspidentity::SecurityNodeStatementBody& body) {
  FixedServiceEndpoint endpoint;
  if (body.ValidateAt(atMS) || cspwire::UnmarshalExact(body.EndpointCBOR, endpoint) ||
      endpoint.NodeKeySHA256.size() != body.NodeKeySHA256.size() ||
      !base::crypto::ConstantTimeEqual(endpoint.NodeKeySHA256, body.NodeKeySHA256) ||
      endpoint.validate(body.Channel, kServiceRelay))
    return base::Fail(ErrSecurityNodeEndpoint);
  return endpoint;
}

base::Result<VerifiedSecurityNodeTrust> verifySecurityNodeStatement(
    base::ByteView statement, const cspidentity::Realm& expectedRealm,
    std::string_view expectedChannel, std::uint64_t authorityExpiresMS,
    const ArtifactRootEntry& root, const cspidentity::RegistryTrustBundle& bundle,
    base::ByteView manifestSHA256, base::WallTime now) {
  const auto rejected = base::Fail(ErrSecurityNodeTrust);
  const auto nowMS = presentMillis(now);
  if (statement.empty() || statement.size() > kMaxSecurityNodeStatementBytes || !nowMS)
    return rejected;

  base::Bytes encoded = base::ToBytes(statement);
  SecurityNodeStatementEnvelope envelope;
  cspidentity::SecurityNodeStatementBody body;
  if (cspwire::UnmarshalExact(encoded, envelope) || cspwire::UnmarshalExact(envelope.Body, body))
    return rejected;

  if (body.Audience != root.Audience || body.Audience != bundle.Audience ||
      body.Channel != expectedChannel || !(body.Realm == expectedRealm) ||
      !Digest32Equal(body.ServiceManifestSHA256, manifestSHA256) ||
      !Digest32Equal(body.RegistryKeyID, bundle.PreferredKeyID) ||
      body.ExpiresAtMS > authorityExpiresMS || root.validateAt(*nowMS) ||
      bundle.ValidateAt(now, bundle.Revision))
    return rejected;

  auto endpoint = securityNodeEndpointAt(body.NotBeforeMS, body);
  if (!endpoint) return base::Fail(endpoint.error());

  const cspidentity::RegistryTrustKey* key = SigningKey(bundle, body);
  if (key == nullptr || key->PublicKey.size() != 32 ||
      verifyUpdateSignature(kSecurityNodeSignatureLabel, envelope.Body, envelope.Signature,
                            key->PublicKey))
    return rejected;

  if (*nowMS < body.NotBeforeMS) return base::Fail(ClockValidity(true, false));
  if (body.ExpiresAtMS < *nowMS) return base::Fail(ClockValidity(false, false));

  VerifiedSecurityNodeTrust node;
  node.sealed_ = true;
  node.body_ = std::move(body);
  node.endpoint_ = std::move(*endpoint);
  node.encoded_ = std::move(encoded);
  node.root_ = root;
  node.bundle_ = bundle;
  node.authorityExpiresMS_ = authorityExpiresMS;
  return node;
}

base::Error VerifiedSecurityNodeTrust::RequireCurrentAt(base::WallTime now) const {
  const auto nowMS = presentMillis(now);
  // The statement's form, its endpoint, its signature, the root and the
  // bundle's keys were checked when it was sealed and cannot change since:
  // only the windows are checked again, the statement's, the authority's,
  // the root's and the bundle's preferred key's.
  if (!sealed_ || !nowMS || *nowMS < body_.NotBeforeMS || *nowMS > body_.ExpiresAtMS ||
      authorityExpiresMS_ < *nowMS || *nowMS < root_.NotBeforeMS || *nowMS > root_.NotAfterMS ||
      !PreferredKeyActiveAt(bundle_, now))
    return ErrSecurityNodeAuthority;
  return {};
}

base::Result<base::Bytes> VerifiedSecurityNodeTrust::MarshalCBOR() const {
  return base::Fail(ErrSecurityNodeNotSerializable);
}

base::Error VerifiedSecurityNodeTrust::UnmarshalCBOR(base::ByteView) {
  *this = VerifiedSecurityNodeTrust();
  return ErrSecurityNodeNotDeserializable;
}

std::string VerifiedSecurityNodeTrust::String() const {
  return "verified Security node trust [redacted]";
}

void PrintTo(const VerifiedSecurityNodeTrust& node, std::ostream* os) { *os << node.String(); }

}  // namespace cspconnectioninfo
