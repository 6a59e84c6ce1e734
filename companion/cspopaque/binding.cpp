#include "companion/cspopaque/binding.h"

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspopaque/profile.h"

namespace cspopaque {
namespace {

bool Sized(base::ByteView b, std::size_t maximum) { return !b.empty() && b.size() <= maximum; }

}  // namespace

std::array<std::uint8_t, 32> CredentialIdentifierFor(base::ByteView clientIdentity,
                                                     base::ByteView serverIdentity,
                                                     base::ByteView context) {
  const std::uint8_t zero = 0;
  base::crypto::Digest64 digest =
      base::crypto::Sha512({base::AsBytes(kCredentialIdLabel), base::ByteView(&zero, 1),
                            clientIdentity, serverIdentity, context});
  std::array<std::uint8_t, 32> out;
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

base::Error Binding::Validate() const {
  if (!Sized(ClientIdentity, kMaxIdentitySize) || !Sized(ServerIdentity, kMaxIdentitySize) ||
      !Sized(Context, kMaxBindingContextSize))
    return ErrBindingEncoding;
  cspopaque::ClientIdentity client;
  cspopaque::ServerIdentity server;
  cspopaque::Context context;
  if (cspwire::UnmarshalExact(ClientIdentity, client) ||
      cspwire::UnmarshalExact(ServerIdentity, server) || cspwire::UnmarshalExact(Context, context))
    return ErrBindingEncoding;

  const bool semantics =
      client.Domain == kClientIdentityDomain && server.Domain == kServerIdentityDomain &&
      context.Domain == kContextDomain && context.Profile == kProfile && context.Suite == kSuite &&
      context.ClientRole == kClientRole && context.ServerRole == kServerRole &&
      validRealm(client.Realm) && server.Realm == client.Realm && context.Realm == client.Realm &&
      client.Fingerprint.size() == kFingerprintSize &&
      server.Fingerprint.size() == kFingerprintSize &&
      validGeneration(context.CredentialGeneration) &&
      validGeneration(context.ServerSetupGeneration) && context.EnrollmentTranscript.size() == 32 &&
      context.ServerSetupID.size() == 32;
  if (!semantics) return ErrBindingSemantics;

  auto expected = CredentialIdentifierFor(ClientIdentity, ServerIdentity, Context);
  if (!base::crypto::ConstantTimeEqual(expected, CredentialIdentifier))
    return ErrCredentialIdentifier;
  return base::Error();
}

base::Result<base::Bytes> EncodeServerIdentity(std::string_view realm,
                                               base::ByteView companionFingerprint) {
  if (!validRealm(realm) || companionFingerprint.size() != kFingerprintSize)
    return base::Fail(ErrBindingInputs);
  return cspwire::Marshal(cspopaque::ServerIdentity{std::string(kServerIdentityDomain),
                                                    std::string(realm),
                                                    base::NullableBytes(companionFingerprint)});
}

base::Result<Binding> BuildBinding(std::string_view realm, base::ByteView clientFingerprint,
                                   base::ByteView serverFingerprint,
                                   std::uint64_t credentialGeneration,
                                   base::ByteView enrollmentTranscript,
                                   std::uint64_t serverSetupGeneration,
                                   base::ByteView serverSetupID) {
  if (!validRealm(realm) || !validGeneration(credentialGeneration) ||
      !validGeneration(serverSetupGeneration) || clientFingerprint.size() != kFingerprintSize ||
      serverFingerprint.size() != kFingerprintSize || enrollmentTranscript.size() != 32 ||
      serverSetupID.size() != 32)
    return base::Fail(ErrBindingInputs);

  cspopaque::ClientIdentity client{std::string(kClientIdentityDomain), std::string(realm),
                                   base::NullableBytes(clientFingerprint)};
  cspopaque::ServerIdentity server{std::string(kServerIdentityDomain), std::string(realm),
                                   base::NullableBytes(serverFingerprint)};
  cspopaque::Context context;
  context.Domain = kContextDomain;
  context.Profile = kProfile;
  context.Suite = kSuite;
  context.ClientRole = kClientRole;
  context.ServerRole = kServerRole;
  context.Realm = realm;
  context.CredentialGeneration = credentialGeneration;
  context.EnrollmentTranscript = base::NullableBytes(enrollmentTranscript);
  context.ServerSetupGeneration = serverSetupGeneration;
  context.ServerSetupID = base::NullableBytes(serverSetupID);

  auto clientBytes = cspwire::Marshal(client);
  if (!clientBytes) return base::Fail(clientBytes.error());
  auto serverBytes = cspwire::Marshal(server);
  if (!serverBytes) return base::Fail(serverBytes.error());
  auto contextBytes = cspwire::Marshal(context);
  if (!contextBytes) return base::Fail(contextBytes.error());
  if (!Sized(*clientBytes, kMaxIdentitySize) || !Sized(*serverBytes, kMaxIdentitySize) ||
      !Sized(*contextBytes, kMaxBindingContextSize))
    return base::Fail(ErrBindingBounds);

  Binding binding;
  binding.ClientIdentity = std::move(*clientBytes);
  binding.ServerIdentity = std::move(*serverBytes);
  binding.Context = std::move(*contextBytes);
  binding.CredentialIdentifier =
      CredentialIdentifierFor(binding.ClientIdentity, binding.ServerIdentity, binding.Context);
  if (base::Error err = binding.Validate()) return base::Fail(err);
  return binding;
}

}  // namespace cspopaque
