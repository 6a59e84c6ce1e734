#include "companion/cspopaque/client.h"

#include <algorithm>

#include "base/hash.h"
#include "companion/cspopaque/ksf.h"
#include "companion/cspopaque/opaque3dh.h"

namespace cspopaque {
namespace {

using base::crypto::HashAlgorithm;

base::Result<base::SecretBytes> Expand(base::ByteView prk,
                                       std::initializer_list<base::ByteView> info,
                                       std::size_t length) {
  base::Bytes joined = base::Concat(info);
  auto out = base::crypto::HkdfExpand(HashAlgorithm::kSha512, prk, joined, length);
  base::Wipe(joined);
  return out;
}

std::array<std::uint8_t, 2> U16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace

base::Result<base::SecretBytes> RandomizedPassword(base::ByteView password, base::ByteView blind,
                                                   base::ByteView evaluated, KsfId ksf) {
  auto output = Finalize(password, blind, evaluated);
  if (!output) return base::Fail(output.error());
  auto stretched = Stretch(ksf, output->view());
  if (!stretched) return base::Fail(stretched.error());
  base::SecretBytes both(output->size() + stretched->size());
  std::copy(output->view().begin(), output->view().end(), both.data());
  std::copy(stretched->view().begin(), stretched->view().end(), both.data() + output->size());
  return base::crypto::HkdfExtract(HashAlgorithm::kSha512, {}, both.view());
}

base::Result<EnvelopeKeys> DeriveEnvelopeKeys(base::ByteView randomizedPassword,
                                              base::ByteView envelopeNonce) {
  auto authKey = Expand(randomizedPassword, {envelopeNonce, base::AsBytes("AuthKey")}, kHashSize);
  if (!authKey) return base::Fail(authKey.error());
  auto exportKey =
      Expand(randomizedPassword, {envelopeNonce, base::AsBytes("ExportKey")}, kHashSize);
  if (!exportKey) return base::Fail(exportKey.error());
  auto seed =
      Expand(randomizedPassword, {envelopeNonce, base::AsBytes("PrivateKey")}, kKeyshareSeedSize);
  if (!seed) return base::Fail(seed.error());
  auto keyPair = DeriveDiffieHellmanKeyPair(seed->view());
  if (!keyPair) return base::Fail(keyPair.error());
  return EnvelopeKeys{std::move(*authKey), std::move(*exportKey), std::move(*keyPair)};
}

base::crypto::Digest64 EnvelopeAuthTag(base::ByteView authKey, base::ByteView envelopeNonce,
                                       base::ByteView serverPublicKey,
                                       base::ByteView serverIdentity,
                                       base::ByteView clientIdentity) {
  auto sLen = U16(serverIdentity.size());
  auto cLen = U16(clientIdentity.size());
  return base::crypto::HmacSha512(
      authKey, {envelopeNonce, serverPublicKey, sLen, serverIdentity, cLen, clientIdentity});
}

base::Result<base::SecretBytes> DeriveMaskingKey(base::ByteView randomizedPassword) {
  return Expand(randomizedPassword, {base::AsBytes("MaskingKey")}, kHashSize);
}

base::Result<ClientRegistration> ClientRegistration::Start(base::ByteView password, KsfId ksf,
                                                           base::Random& random) {
  auto blinded = Blind(password, random);
  if (!blinded) return base::Fail(blinded.error());
  ClientRegistration out;
  out.password_ = base::SecretBytes(password);
  out.blind_ = std::move(blinded->blind);
  out.request_ = base::ToBytes(blinded->blindedElement);
  out.ksf_ = ksf;
  return out;
}

base::Result<base::Bytes> ClientRegistration::Finalize(base::ByteView response,
                                                       base::ByteView clientIdentity,
                                                       base::ByteView serverIdentity,
                                                       base::Random& random) {
  auto finalized = FinalizeWithExportKey(response, clientIdentity, serverIdentity, random);
  if (!finalized) return base::Fail(finalized.error());
  return std::move(finalized->record);
}

base::Result<ClientRegistration::Finalized> ClientRegistration::FinalizeWithExportKey(
    base::ByteView response, base::ByteView clientIdentity, base::ByteView serverIdentity,
    base::Random& random) {
  base::SecretBytes password = std::move(password_);
  base::SecretBytes blind = std::move(blind_);
  password_.Clear();
  blind_.Clear();
  if (response.size() != kRegistrationResponseSize || blind.empty())
    return base::Fail(ErrMessageLength);
  auto serverPublicKey = DecodeElement(response.subspan(kElementSize));
  if (!serverPublicKey) return base::Fail(serverPublicKey.error());
  auto rpw = RandomizedPassword(password.view(), blind.view(), response.first(kElementSize), ksf_);
  if (!rpw) return base::Fail(rpw.error());
  Nonce nonce;
  random.Fill(nonce);
  auto maskingKey = DeriveMaskingKey(rpw->view());
  if (!maskingKey) return base::Fail(maskingKey.error());
  auto keys = DeriveEnvelopeKeys(rpw->view(), nonce);
  if (!keys) return base::Fail(keys.error());
  base::ByteView clientPublicKey(keys->clientKeyPair.publicKey);
  base::ByteView sid = serverIdentity.empty() ? base::ByteView(*serverPublicKey) : serverIdentity;
  base::ByteView cid = clientIdentity.empty() ? clientPublicKey : clientIdentity;
  auto tag = EnvelopeAuthTag(keys->authKey.view(), nonce, *serverPublicKey, sid, cid);
  Finalized out;
  out.record = base::Concat({clientPublicKey, maskingKey->view(), nonce, tag});
  out.exportKey = std::move(keys->exportKey);
  return out;
}

base::Result<base::Bytes> FakeRegistrationRecord(base::Random& random) {
  base::SecretBytes seed(kKeyshareSeedSize);
  random.Fill(seed.mutable_view());
  auto keyPair = DeriveDiffieHellmanKeyPair(seed.view());
  if (!keyPair) return base::Fail(keyPair.error());
  base::Bytes out(kRegistrationRecordSize, 0);
  std::copy(keyPair->publicKey.begin(), keyPair->publicKey.end(), out.begin());
  random.Fill(base::MutableByteView(out).subspan(kElementSize, kHashSize));
  return out;
}

}  // namespace cspopaque
