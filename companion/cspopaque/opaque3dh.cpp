#include "companion/cspopaque/opaque3dh.h"

#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"

namespace cspopaque {
namespace {

using base::crypto::HashAlgorithm;

std::array<std::uint8_t, 2> U16(std::size_t n) {
  return {static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

template <std::size_t N>
std::array<std::uint8_t, N> Take(base::ByteView from, std::size_t offset) {
  std::array<std::uint8_t, N> out;
  std::copy_n(from.begin() + offset, N, out.begin());
  return out;
}

base::Result<base::SecretBytes> Expand(base::ByteView prk,
                                       std::initializer_list<base::ByteView> info,
                                       std::size_t length) {
  base::Bytes joined = base::Concat(info);
  auto out = base::crypto::HkdfExpand(HashAlgorithm::kSha512, prk, joined, length);
  base::Wipe(joined);
  return out;
}

}  // namespace

// ---- Messages -------------------------------------------------------------------

base::Result<RegistrationRequest> ParseRegistrationRequest(base::ByteView encoded) {
  if (encoded.size() != kRegistrationRequestSize) return base::Fail(ErrMessageLength);
  auto element = DecodeElement(encoded);
  if (!element) return base::Fail(element.error());
  return RegistrationRequest{*element};
}

base::Bytes RegistrationRecord::Serialize() const {
  return base::Concat({clientPublicKey, maskingKey.view(), envelope});
}

base::Result<RegistrationRecord> ParseRegistrationRecord(base::ByteView encoded) {
  if (encoded.size() != kRegistrationRecordSize) return base::Fail(ErrMessageLength);
  auto clientPublicKey = DecodeElement(encoded.first(kElementSize));
  if (!clientPublicKey) return base::Fail(clientPublicKey.error());
  RegistrationRecord record;
  record.clientPublicKey = *clientPublicKey;
  record.maskingKey = base::SecretBytes(encoded.subspan(kElementSize, kHashSize));
  record.envelope = Take<kEnvelopeSize>(encoded, kElementSize + kHashSize);
  return record;
}

base::Bytes KE1::Serialize() const {
  return base::Concat({blindedMessage, clientNonce, clientPublicKeyshare});
}

base::Result<KE1> ParseKE1(base::ByteView encoded) {
  if (encoded.size() != kKE1Size) return base::Fail(ErrMessageLength);
  auto blinded = DecodeElement(encoded.first(kElementSize));
  if (!blinded) return base::Fail(blinded.error());
  auto keyshare = DecodeElement(encoded.subspan(kElementSize + kNonceSize));
  if (!keyshare) return base::Fail(keyshare.error());
  return KE1{*blinded, Take<kNonceSize>(encoded, kElementSize), *keyshare};
}

base::Result<KE3> ParseKE3(base::ByteView encoded) {
  if (encoded.size() != kKE3Size) return base::Fail(ErrMessageLength);
  return KE3{Take<kMacSize>(encoded, 0)};
}

// ---- Key schedule ---------------------------------------------------------------

base::Result<base::SecretBytes> ExpandLabel(base::ByteView secret, std::string_view label,
                                            base::ByteView context, std::size_t length) {
  constexpr std::string_view kPrefix = "OPAQUE-";
  const std::size_t labelSize = kPrefix.size() + label.size();
  if (labelSize > 255 || context.size() > 255 || length > 0xffff)
    return base::Fail(base::crypto::ErrHkdfLength);
  auto lengthBytes = U16(length);
  const std::uint8_t labelLength = static_cast<std::uint8_t>(labelSize);
  const std::uint8_t contextLength = static_cast<std::uint8_t>(context.size());
  return Expand(secret,
                {lengthBytes, base::ByteView(&labelLength, 1), base::AsBytes(kPrefix),
                 base::AsBytes(label), base::ByteView(&contextLength, 1), context},
                length);
}

base::Result<base::Bytes> Preamble(base::ByteView context, base::ByteView clientIdentity,
                                   base::ByteView ke1, base::ByteView serverIdentity,
                                   base::ByteView credentialResponse, base::ByteView serverNonce,
                                   base::ByteView serverKeyshare) {
  if (context.size() > 0xffff || clientIdentity.size() > 0xffff || serverIdentity.size() > 0xffff)
    return base::Fail(ErrIdentityLength);
  auto contextLength = U16(context.size());
  auto clientLength = U16(clientIdentity.size());
  auto serverLength = U16(serverIdentity.size());
  return base::Concat({base::AsBytes("OPAQUEv1-"), contextLength, context, clientLength,
                       clientIdentity, ke1, serverLength, serverIdentity, credentialResponse,
                       serverNonce, serverKeyshare});
}

base::Result<DerivedKeys> DeriveKeys(base::ByteView ikm, base::ByteView preamble) {
  base::SecretBytes prk = base::crypto::HkdfExtract(HashAlgorithm::kSha512, {}, ikm);
  base::crypto::Digest64 transcript = base::crypto::Sha512(preamble);
  auto handshakeSecret = ExpandLabel(prk.view(), "HandshakeSecret", transcript, kHashSize);
  if (!handshakeSecret) return base::Fail(handshakeSecret.error());
  auto sessionKey = ExpandLabel(prk.view(), "SessionKey", transcript, kHashSize);
  if (!sessionKey) return base::Fail(sessionKey.error());
  auto km2 = ExpandLabel(handshakeSecret->view(), "ServerMAC", {}, kHashSize);
  if (!km2) return base::Fail(km2.error());
  auto km3 = ExpandLabel(handshakeSecret->view(), "ClientMAC", {}, kHashSize);
  if (!km3) return base::Fail(km3.error());
  return DerivedKeys{std::move(*km2), std::move(*km3), std::move(*sessionKey)};
}

base::Result<KeyPair> DeriveDiffieHellmanKeyPair(base::ByteView seed) {
  return DeriveKeyPair(seed, base::AsBytes("OPAQUE-DeriveDiffieHellmanKeyPair"));
}

base::Result<base::SecretBytes> CredentialResponsePad(base::ByteView maskingKey,
                                                      base::ByteView maskingNonce) {
  return Expand(maskingKey, {maskingNonce, base::AsBytes("CredentialResponsePad")},
                kMaskedResponseSize);
}

// ---- Server ---------------------------------------------------------------------

base::Result<Element> KeyMaterial::DerivedPublicKey() const {
  if (derivedFor_.size() == kScalarSize && privateKey.size() == kScalarSize &&
      base::crypto::ConstantTimeEqual(derivedFor_.view(), privateKey.view()))
    return derived_;
  auto product = ScalarMultBase(privateKey.view());
  if (!product) return base::Fail(product.error());
  derivedFor_ = base::SecretBytes(privateKey.view());
  derived_ = *product;
  return product;
}

void KeyMaterial::Wipe() {
  privateKey.Clear();
  oprfSeed.Clear();
  derivedFor_.Clear();
}

void ServerOutput::Wipe() {
  expectedClientMac.Clear();
  sessionKey.Clear();
}

Server::Server(Server&& other) noexcept
    : config_(std::move(other.config_)), material_(std::move(other.material_)) {
  other.material_.reset();
}

Server& Server::operator=(Server&& other) noexcept {
  if (this != &other) {
    WipeKeyMaterial();
    config_ = std::move(other.config_);
    material_ = std::move(other.material_);
    other.material_.reset();
  }
  return *this;
}

base::Error Server::CheckKeyMaterial(const KeyMaterial& material) {
  if (!ScalarNonZero(material.privateKey.view())) return ErrKeyMaterial;
  // Equal to scalar × base point, the public key is the canonical encoding of
  // a non-identity element, so it decodes: decoding it as well would repeat
  // what the comparison shows.
  auto derived = material.DerivedPublicKey();
  if (!derived || !base::crypto::ConstantTimeEqual(*derived, material.publicKey))
    return ErrKeyMaterial;
  if (material.oprfSeed.size() != kServerOprfSeedSize) return ErrKeyMaterial;
  if (material.serverIdentity.size() > 0xffff) return ErrKeyMaterial;
  return base::Error();
}

base::Error Server::SetKeyMaterial(KeyMaterial&& material) {
  if (base::Error err = CheckKeyMaterial(material)) {
    material.Wipe();
    return err;
  }
  WipeKeyMaterial();
  material_.emplace(std::move(material));
  material.Wipe();
  return base::Error();
}

void Server::WipeKeyMaterial() {
  if (!material_) return;
  material_->Wipe();
  material_.reset();
}

base::Result<base::SecretBytes> Server::OprfKey(base::ByteView credentialIdentifier) const {
  auto seed = Expand(material_->oprfSeed.view(), {credentialIdentifier, base::AsBytes("OprfKey")},
                     kOprfSeedSize);
  if (!seed) return base::Fail(seed.error());
  return DerivePrivateKey(seed->view(), base::AsBytes("OPAQUE-DeriveKeyPair"));
}

base::Result<base::Bytes> Server::RegistrationResponse(const RegistrationRequest& request,
                                                       base::ByteView credentialIdentifier) const {
  if (!material_) return base::Fail(ErrNoKeyMaterial);
  auto oprfKey = OprfKey(credentialIdentifier);
  if (!oprfKey) return base::Fail(oprfKey.error());
  auto evaluated = BlindEvaluate(oprfKey->view(), request.blindedMessage);
  if (!evaluated) return base::Fail(evaluated.error());
  return base::Concat({*evaluated, material_->publicKey});
}

base::Result<KE2Result> Server::GenerateKE2(const KE1& ke1, const RegistrationRecord& record,
                                            base::ByteView credentialIdentifier,
                                            base::ByteView clientIdentity,
                                            base::Random& random) const {
  if (!material_) return base::Fail(ErrNoKeyMaterial);
  const KeyMaterial& m = *material_;

  // Credential response: the OPRF evaluation and the masked server key and envelope.
  auto oprfKey = OprfKey(credentialIdentifier);
  if (!oprfKey) return base::Fail(oprfKey.error());
  auto evaluated = BlindEvaluate(oprfKey->view(), ke1.blindedMessage);
  if (!evaluated) return base::Fail(evaluated.error());
  Nonce maskingNonce;
  random.Fill(maskingNonce);
  auto pad = CredentialResponsePad(record.maskingKey.view(), maskingNonce);
  if (!pad) return base::Fail(pad.error());
  base::Bytes credentialResponse =
      base::Concat({*evaluated, maskingNonce, m.publicKey, record.envelope});
  for (std::size_t i = 0; i < kMaskedResponseSize; ++i)
    credentialResponse[kElementSize + kNonceSize + i] ^= pad->data()[i];

  // Auth response.
  Nonce serverNonce;
  random.Fill(serverNonce);
  base::SecretBytes keyshareSeed(kKeyshareSeedSize);
  random.Fill(keyshareSeed.mutable_view());
  auto keyshare = DeriveDiffieHellmanKeyPair(keyshareSeed.view());
  if (!keyshare) return base::Fail(keyshare.error());

  base::ByteView serverIdentity =
      m.serverIdentity.empty() ? base::ByteView(m.publicKey) : base::ByteView(m.serverIdentity);
  base::ByteView clientId =
      clientIdentity.empty() ? base::ByteView(record.clientPublicKey) : clientIdentity;
  base::Bytes ke1Bytes = ke1.Serialize();
  auto preamble = Preamble(config_.context(), clientId, ke1Bytes, serverIdentity,
                           credentialResponse, serverNonce, keyshare->publicKey);
  if (!preamble) return base::Fail(preamble.error());

  auto dh1 = ScalarMult(keyshare->privateKey.view(), ke1.clientPublicKeyshare);
  if (!dh1) return base::Fail(dh1.error());
  auto dh2 = ScalarMult(m.privateKey.view(), ke1.clientPublicKeyshare);
  if (!dh2) {
    base::Wipe(*dh1);
    return base::Fail(dh2.error());
  }
  auto dh3 = ScalarMult(keyshare->privateKey.view(), record.clientPublicKey);
  if (!dh3) {
    base::Wipe(*dh1);
    base::Wipe(*dh2);
    return base::Fail(dh3.error());
  }
  base::SecretBytes ikm(3 * kElementSize);
  std::copy(dh1->begin(), dh1->end(), ikm.data());
  std::copy(dh2->begin(), dh2->end(), ikm.data() + kElementSize);
  std::copy(dh3->begin(), dh3->end(), ikm.data() + 2 * kElementSize);
  base::Wipe(*dh1);
  base::Wipe(*dh2);
  base::Wipe(*dh3);

  auto keys = DeriveKeys(ikm.view(), *preamble);
  if (!keys) return base::Fail(keys.error());
  base::crypto::Digest64 transcript = base::crypto::Sha512(*preamble);
  base::crypto::Digest64 serverMac =
      base::crypto::HmacSha512(keys->serverMacKey.view(), transcript);
  base::crypto::Digest64 fullTranscript = base::crypto::Sha512({*preamble, serverMac});
  base::crypto::Digest64 clientMac =
      base::crypto::HmacSha512(keys->clientMacKey.view(), fullTranscript);

  KE2Result result;
  result.ke2 = base::Concat({credentialResponse, serverNonce, keyshare->publicKey, serverMac});
  result.output.expectedClientMac = base::SecretBytes(clientMac);
  result.output.sessionKey = std::move(keys->sessionKey);
  base::Wipe(clientMac);
  return result;
}

base::Result<base::SecretBytes> Server::Finish(const KE3& ke3, const ServerOutput& output) {
  if (output.expectedClientMac.size() != kMacSize || output.sessionKey.size() != kSessionKeySize)
    return base::Fail(ErrClientAuthentication);
  if (!base::crypto::ConstantTimeEqual(ke3.clientMac, output.expectedClientMac.view()))
    return base::Fail(ErrClientAuthentication);
  return output.sessionKey.Clone();
}

}  // namespace cspopaque
