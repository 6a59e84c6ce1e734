// The client side of OPAQUE registration (RFC 9807 sections 5.1 and 5.2) and
// the key derivations a client shares with its login, for the configurations
// of configuration.h.
//
// The companion runs the client side itself when it enrols a credential for a
// temporary password (the password bootstrap): a registration request from the
// password, the server's response, then the finalisation that seals the
// envelope with both identities and yields the record the server keeps. The
// export key is not wanted there and is discarded; the blind is wiped as soon
// as the response is used, and with the object.
//
//   auto registration = ASSERT_VALUE(ClientRegistration::Start(password, ksf, random));
//   auto response = server.RegistrationResponse(*ParseRegistrationRequest(
//       registration.Request()), credentialId);
//   auto record = registration.Finalize(*response, clientIdentity, serverIdentity, random);
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/group.h"
#include "companion/cspopaque/oprf.h"

namespace cspopaque {

// randomized_password = Extract("", y ‖ Stretch(y)) for the OPRF output y of
// `password` unblinded with `blind` from `evaluated`. Errors: the OPRF's and
// the stretch's.
base::Result<base::SecretBytes> RandomizedPassword(base::ByteView password, base::ByteView blind,
                                                   base::ByteView evaluated, KsfId ksf);

// The envelope's keys for `randomizedPassword` and the envelope nonce.
struct EnvelopeKeys {
  base::SecretBytes authKey;
  base::SecretBytes exportKey;
  KeyPair clientKeyPair;
};
base::Result<EnvelopeKeys> DeriveEnvelopeKeys(base::ByteView randomizedPassword,
                                              base::ByteView envelopeNonce);

// The envelope's auth tag: HMAC(authKey, nonce ‖ server public key ‖
// len ‖ server identity ‖ len ‖ client identity), identities already resolved
// (an empty one stands for its public key before this call).
base::crypto::Digest64 EnvelopeAuthTag(base::ByteView authKey, base::ByteView envelopeNonce,
                                       base::ByteView serverPublicKey,
                                       base::ByteView serverIdentity,
                                       base::ByteView clientIdentity);

// Expand(randomizedPassword, "MaskingKey", Nh).
base::Result<base::SecretBytes> DeriveMaskingKey(base::ByteView randomizedPassword);

class ClientRegistration {
 public:
  // CreateRegistrationRequest: blinds `password` (copied) with a blind from
  // `random`. Errors: the OPRF's.
  static base::Result<ClientRegistration> Start(base::ByteView password, KsfId ksf,
                                                base::Random& random);

  ClientRegistration(ClientRegistration&&) noexcept = default;
  ClientRegistration& operator=(ClientRegistration&&) noexcept = default;

  // The 32-byte registration request.
  base::ByteView Request() const { return request_; }

  // FinalizeRegistrationRequest for the server's 64-byte response: the 192-byte
  // record. Empty identities stand for the public keys. The envelope nonce
  // comes from `random`. The export key is discarded and the blind and
  // password are wiped, whatever the outcome; a second call fails.
  // Errors: ErrMessageLength for a response of another size or a spent
  // registration, element errors, the stretch's errors.
  base::Result<base::Bytes> Finalize(base::ByteView response, base::ByteView clientIdentity,
                                     base::ByteView serverIdentity, base::Random& random);

  struct Finalized {
    base::Bytes record;
    base::SecretBytes exportKey;
  };
  // Finalize keeping the export key, for callers that use it (test clients).
  base::Result<Finalized> FinalizeWithExportKey(base::ByteView response,
                                                base::ByteView clientIdentity,
                                                base::ByteView serverIdentity,
                                                base::Random& random);

 private:
  ClientRegistration() = default;

  base::SecretBytes password_;
  base::SecretBytes blind_;
  base::Bytes request_;
  KsfId ksf_ = KsfId::kIdentity;
};

// A fake registration record (RFC 9807 section 6.3.2.2, "fake the existence of
// the record"): a random client public key, a random 64-byte masking key and an
// all-zero envelope, so that a KE2 for a credential without a record looks
// like any other. Errors: the group's.
base::Result<base::Bytes> FakeRegistrationRecord(base::Random& random);

}  // namespace cspopaque
