#include "testkit/opaque_client.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/oprf.h"

namespace testkit {
namespace {

namespace co = cspopaque;

}  // namespace

OpaqueClient::OpaqueClient(base::ByteView password, base::ByteView clientIdentity,
                           base::ByteView serverIdentity, base::ByteView context,
                           base::Random& random, cspopaque::KsfId ksf)
    : password_(password),
      clientIdentity_(base::ToBytes(clientIdentity)),
      serverIdentity_(base::ToBytes(serverIdentity)),
      context_(base::ToBytes(context)),
      random_(&random),
      ksf_(ksf) {}

OpaqueClient OpaqueClient::ForBinding(base::ByteView password, const cspopaque::Binding& binding,
                                      base::Random& random) {
  return OpaqueClient(password, binding.ClientIdentity, binding.ServerIdentity, binding.Context,
                      random);
}

base::Result<base::Bytes> OpaqueClient::RegistrationRequest() {
  auto started = co::ClientRegistration::Start(password_.view(), ksf_, *random_);
  if (!started) return base::Fail(started.error());
  registration_.emplace(std::move(*started));
  return base::ToBytes(registration_->Request());
}

base::Result<OpaqueClient::Registration> OpaqueClient::FinalizeRegistration(
    base::ByteView response) {
  if (!registration_) return base::Fail(co::ErrMessageLength);
  auto finalized =
      registration_->FinalizeWithExportKey(response, clientIdentity_, serverIdentity_, *random_);
  registration_.reset();
  if (!finalized) return base::Fail(finalized.error());
  return Registration{std::move(finalized->record), std::move(finalized->exportKey)};
}

base::Result<base::Bytes> OpaqueClient::KE1() {
  auto blinded = co::Blind(password_.view(), *random_);
  if (!blinded) return base::Fail(blinded.error());
  blind_ = std::move(blinded->blind);
  co::Nonce nonce;
  random_->Fill(nonce);
  base::SecretBytes seed(co::kKeyshareSeedSize);
  random_->Fill(seed.mutable_view());
  auto keyshare = co::DeriveDiffieHellmanKeyPair(seed.view());
  if (!keyshare) return base::Fail(keyshare.error());
  keyshare_ = std::move(keyshare->privateKey);
  ke1_ = base::Concat({blinded->blindedElement, nonce, keyshare->publicKey});
  return ke1_;
}

base::Result<OpaqueClient::Login> OpaqueClient::KE3(base::ByteView ke2) {
  if (ke2.size() != co::kKE2Size || blind_.empty() || keyshare_.empty())
    return base::Fail(co::ErrMessageLength);
  base::ByteView evaluated = ke2.first(co::kElementSize);
  base::ByteView maskingNonce = ke2.subspan(co::kElementSize, co::kNonceSize);
  base::ByteView masked = ke2.subspan(co::kElementSize + co::kNonceSize, co::kMaskedResponseSize);
  base::ByteView credentialResponse = ke2.first(co::kCredentialResponseSize);
  base::ByteView serverNonce = ke2.subspan(co::kCredentialResponseSize, co::kNonceSize);
  auto serverKeyshare = co::DecodeElement(
      ke2.subspan(co::kCredentialResponseSize + co::kNonceSize, co::kElementSize));
  if (!serverKeyshare) return base::Fail(serverKeyshare.error());
  base::ByteView serverMac = ke2.subspan(co::kKE2Size - co::kMacSize);

  auto rpw = co::RandomizedPassword(password_.view(), blind_.view(), evaluated, ksf_);
  blind_.Clear();
  if (!rpw) return base::Fail(rpw.error());
  auto maskingKey = co::DeriveMaskingKey(rpw->view());
  if (!maskingKey) return base::Fail(maskingKey.error());
  auto pad = co::CredentialResponsePad(maskingKey->view(), maskingNonce);
  if (!pad) return base::Fail(pad.error());
  base::SecretBytes unmasked(co::kMaskedResponseSize);
  for (std::size_t i = 0; i < co::kMaskedResponseSize; ++i)
    unmasked.data()[i] = masked[i] ^ pad->data()[i];
  auto serverPublicKey = co::DecodeElement(unmasked.view().first(co::kElementSize));
  if (!serverPublicKey) return base::Fail(ErrEnvelopeRecovery);
  base::ByteView envelopeNonce = unmasked.view().subspan(co::kElementSize, co::kNonceSize);
  base::ByteView envelopeTag = unmasked.view().subspan(co::kElementSize + co::kNonceSize);

  auto keys = co::DeriveEnvelopeKeys(rpw->view(), envelopeNonce);
  if (!keys) return base::Fail(keys.error());
  base::ByteView clientPublicKey(keys->clientKeyPair.publicKey);
  base::ByteView sid =
      serverIdentity_.empty() ? base::ByteView(*serverPublicKey) : base::ByteView(serverIdentity_);
  base::ByteView cid = clientIdentity_.empty() ? clientPublicKey : base::ByteView(clientIdentity_);
  auto expectedTag =
      co::EnvelopeAuthTag(keys->authKey.view(), envelopeNonce, *serverPublicKey, sid, cid);
  if (!base::crypto::ConstantTimeEqual(expectedTag, envelopeTag))
    return base::Fail(ErrEnvelopeRecovery);

  auto dh1 = co::ScalarMult(keyshare_.view(), *serverKeyshare);
  auto dh2 = co::ScalarMult(keyshare_.view(), *serverPublicKey);
  auto dh3 = co::ScalarMult(keys->clientKeyPair.privateKey.view(), *serverKeyshare);
  keyshare_.Clear();
  if (!dh1 || !dh2 || !dh3) return base::Fail(co::ErrIdentityResult);
  // Written straight into the secret buffer: a concatenated temporary would leave
  // the shared secrets on the heap unwiped.
  base::SecretBytes ikm(3 * co::kElementSize);
  std::copy(dh1->begin(), dh1->end(), ikm.data());
  std::copy(dh2->begin(), dh2->end(), ikm.data() + co::kElementSize);
  std::copy(dh3->begin(), dh3->end(), ikm.data() + 2 * co::kElementSize);
  base::Wipe(*dh1);
  base::Wipe(*dh2);
  base::Wipe(*dh3);
  auto preamble =
      co::Preamble(context_, cid, ke1_, sid, credentialResponse, serverNonce, *serverKeyshare);
  if (!preamble) return base::Fail(preamble.error());
  auto derived = co::DeriveKeys(ikm.view(), *preamble);
  if (!derived) return base::Fail(derived.error());
  auto expectedServerMac =
      base::crypto::HmacSha512(derived->serverMacKey.view(), base::crypto::Sha512(*preamble));
  if (!base::crypto::ConstantTimeEqual(expectedServerMac, serverMac))
    return base::Fail(co::ErrServerAuthentication);
  auto clientMac = base::crypto::HmacSha512(derived->clientMacKey.view(),
                                            base::crypto::Sha512({*preamble, expectedServerMac}));
  Login out;
  out.ke3 = base::ToBytes(clientMac);
  base::Wipe(clientMac);
  out.sessionKey = std::move(derived->sessionKey);
  out.exportKey = std::move(keys->exportKey);
  return out;
}

base::Bytes OpaqueClient::GuessedKE3() {
  blind_.Clear();
  keyshare_.Clear();
  return random_->Draw(co::kKE3Size);
}

}  // namespace testkit
