#include "testkit/opaque_client.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspopaque/opaque3dh.h"
#include "companion/cspopaque/oprf.h"

namespace testkit {
namespace {

using base::crypto::HashAlgorithm;
namespace co = cspopaque;

base::Result<base::SecretBytes> Expand(base::ByteView prk, std::initializer_list<base::ByteView> info,
                                       std::size_t length) {
  base::Bytes joined = base::Concat(info);
  return base::crypto::HkdfExpand(HashAlgorithm::kSha512, prk, joined, length);
}

std::array<std::uint8_t, 2> U16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

struct EnvelopeKeys {
  base::SecretBytes authKey;
  base::SecretBytes exportKey;
  co::KeyPair keyPair;
};

base::Result<EnvelopeKeys> EnvelopeKeysFor(base::ByteView randomizedPassword,
                                           base::ByteView nonce) {
  auto authKey = Expand(randomizedPassword, {nonce, base::AsBytes("AuthKey")}, co::kHashSize);
  if (!authKey) return base::Fail(authKey.error());
  auto exportKey = Expand(randomizedPassword, {nonce, base::AsBytes("ExportKey")}, co::kHashSize);
  if (!exportKey) return base::Fail(exportKey.error());
  auto seed = Expand(randomizedPassword, {nonce, base::AsBytes("PrivateKey")}, co::kKeyshareSeedSize);
  if (!seed) return base::Fail(seed.error());
  auto keyPair = co::DeriveDiffieHellmanKeyPair(seed->view());
  if (!keyPair) return base::Fail(keyPair.error());
  return EnvelopeKeys{std::move(*authKey), std::move(*exportKey), std::move(*keyPair)};
}

base::crypto::Digest64 AuthTag(base::ByteView authKey, base::ByteView nonce,
                               base::ByteView serverPublicKey, base::ByteView serverIdentity,
                               base::ByteView clientIdentity) {
  auto sLen = U16(serverIdentity.size());
  auto cLen = U16(clientIdentity.size());
  return base::crypto::HmacSha512(
      authKey, {nonce, serverPublicKey, sLen, serverIdentity, cLen, clientIdentity});
}

}  // namespace

OpaqueClient::OpaqueClient(base::ByteView password, base::ByteView clientIdentity,
                           base::ByteView serverIdentity, base::ByteView context,
                           base::Random& random)
    : password_(password),
      clientIdentity_(base::ToBytes(clientIdentity)),
      serverIdentity_(base::ToBytes(serverIdentity)),
      context_(base::ToBytes(context)),
      random_(&random) {}

OpaqueClient OpaqueClient::ForBinding(base::ByteView password, const cspopaque::Binding& binding,
                                      base::Random& random) {
  return OpaqueClient(password, binding.ClientIdentity, binding.ServerIdentity, binding.Context,
                      random);
}

base::Result<base::Bytes> OpaqueClient::RegistrationRequest() {
  auto blinded = co::Blind(password_.view(), *random_);
  if (!blinded) return base::Fail(blinded.error());
  blind_ = std::move(blinded->blind);
  return base::ToBytes(blinded->blindedElement);
}

base::Result<base::SecretBytes> OpaqueClient::RandomizedPassword(base::ByteView evaluated) const {
  auto output = co::Finalize(password_.view(), blind_.view(), evaluated);
  if (!output) return base::Fail(output.error());
  // Identity key stretching: Stretch(x) = x.
  base::SecretBytes both(2 * output->size());
  std::copy(output->view().begin(), output->view().end(), both.data());
  std::copy(output->view().begin(), output->view().end(), both.data() + output->size());
  return base::crypto::HkdfExtract(HashAlgorithm::kSha512, {}, both.view());
}

base::Result<OpaqueClient::Registration> OpaqueClient::FinalizeRegistration(
    base::ByteView response) {
  if (response.size() != co::kRegistrationResponseSize || blind_.empty())
    return base::Fail(co::ErrMessageLength);
  auto serverPublicKey = co::DecodeElement(response.subspan(co::kElementSize));
  if (!serverPublicKey) return base::Fail(serverPublicKey.error());
  auto rpw = RandomizedPassword(response.first(co::kElementSize));
  blind_.Clear();
  if (!rpw) return base::Fail(rpw.error());
  co::Nonce nonce;
  random_->Fill(nonce);
  auto maskingKey = Expand(rpw->view(), {base::AsBytes("MaskingKey")}, co::kHashSize);
  if (!maskingKey) return base::Fail(maskingKey.error());
  auto keys = EnvelopeKeysFor(rpw->view(), nonce);
  if (!keys) return base::Fail(keys.error());
  base::ByteView clientPublicKey(keys->keyPair.publicKey);
  base::ByteView sid = serverIdentity_.empty() ? base::ByteView(*serverPublicKey)
                                               : base::ByteView(serverIdentity_);
  base::ByteView cid = clientIdentity_.empty() ? clientPublicKey : base::ByteView(clientIdentity_);
  auto tag = AuthTag(keys->authKey.view(), nonce, *serverPublicKey, sid, cid);
  Registration out;
  out.record = base::Concat({clientPublicKey, maskingKey->view(), nonce, tag});
  out.exportKey = std::move(keys->exportKey);
  return out;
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
  auto serverKeyshare =
      co::DecodeElement(ke2.subspan(co::kCredentialResponseSize + co::kNonceSize, co::kElementSize));
  if (!serverKeyshare) return base::Fail(serverKeyshare.error());
  base::ByteView serverMac = ke2.subspan(co::kKE2Size - co::kMacSize);

  auto rpw = RandomizedPassword(evaluated);
  blind_.Clear();
  if (!rpw) return base::Fail(rpw.error());
  auto maskingKey = Expand(rpw->view(), {base::AsBytes("MaskingKey")}, co::kHashSize);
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

  auto keys = EnvelopeKeysFor(rpw->view(), envelopeNonce);
  if (!keys) return base::Fail(keys.error());
  base::ByteView clientPublicKey(keys->keyPair.publicKey);
  base::ByteView sid = serverIdentity_.empty() ? base::ByteView(*serverPublicKey)
                                               : base::ByteView(serverIdentity_);
  base::ByteView cid = clientIdentity_.empty() ? clientPublicKey : base::ByteView(clientIdentity_);
  auto expectedTag = AuthTag(keys->authKey.view(), envelopeNonce, *serverPublicKey, sid, cid);
  if (!base::crypto::ConstantTimeEqual(expectedTag, envelopeTag))
    return base::Fail(ErrEnvelopeRecovery);

  auto dh1 = co::ScalarMult(keyshare_.view(), *serverKeyshare);
  auto dh2 = co::ScalarMult(keyshare_.view(), *serverPublicKey);
  auto dh3 = co::ScalarMult(keys->keyPair.privateKey.view(), *serverKeyshare);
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
  auto preamble = co::Preamble(context_, cid, ke1_, sid, credentialResponse, serverNonce,
                               *serverKeyshare);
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

}  // namespace testkit
