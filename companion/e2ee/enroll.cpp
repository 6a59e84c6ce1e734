#include "companion/e2ee/enroll.h"

#include <algorithm>

#include "base/hash.h"
#include "companion/cspopaque/client.h"
#include "companion/cspopaque/configuration.h"
#include "companion/e2ee/offer.h"

namespace e2ee {
namespace {

constexpr std::string_view kCredentialLabel = "QS companion credential";
constexpr std::size_t kCredentialIDSize = 32;
constexpr std::size_t kPrivateKeySize = 32;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSeedSize = cspopaque::kServerOprfSeedSize;
constexpr std::size_t kFixedMaterialSize = kPrivateKeySize + kPublicKeySize + kSeedSize;

base::SecretBytes encodeKeyMaterial(const cspopaque::KeyMaterial& m) {
  base::SecretBytes out(kFixedMaterialSize + m.serverIdentity.size());
  std::uint8_t* p = out.data();
  p = std::copy(m.privateKey.view().begin(), m.privateKey.view().end(), p);
  p = std::copy(m.publicKey.begin(), m.publicKey.end(), p);
  p = std::copy(m.oprfSeed.view().begin(), m.oprfSeed.view().end(), p);
  std::copy(m.serverIdentity.begin(), m.serverIdentity.end(), p);
  return out;
}

}  // namespace

Identities DeriveIdentities(std::string_view sessionID, std::string_view computerID) {
  const std::uint8_t zero = 0;
  auto digest = base::crypto::Sha512(
      {base::AsBytes(kCredentialLabel), base::ByteView(&zero, 1), base::AsBytes(sessionID)});
  Identities out;
  out.credentialID.assign(digest.begin(), digest.begin() + kCredentialIDSize);
  out.clientIdentity = "agent:" + std::string(sessionID);
  out.companionIdentity = "companion:" + std::string(computerID);
  return out;
}

base::Result<cspopaque::KeyMaterial> decodeServerKeyMaterial(const Credentials& credentials) {
  base::ByteView encoded = credentials.ServerKeyMaterial.view();
  if (encoded.size() < kFixedMaterialSize) return base::Fail(cspopaque::ErrKeyMaterial);
  cspopaque::KeyMaterial m;
  m.privateKey = base::SecretBytes(encoded.first(kPrivateKeySize));
  std::copy_n(encoded.begin() + kPrivateKeySize, kPublicKeySize, m.publicKey.begin());
  m.oprfSeed = base::SecretBytes(encoded.subspan(kPrivateKeySize + kPublicKeySize, kSeedSize));
  m.serverIdentity = base::ToBytes(encoded.subspan(kFixedMaterialSize));
  if (base::Error err = cspopaque::Server::CheckKeyMaterial(m)) {
    m.Wipe();
    return base::Fail(err);
  }
  return m;
}

base::Result<Credentials> Enroll(base::ByteView password, base::ByteView credentialID,
                                 base::ByteView clientIdentity, base::ByteView companionIdentity,
                                 base::Random& random) {
  if (password.size() < 8 || password.size() > 1024 || credentialID.size() < 16 ||
      clientIdentity.empty() || companionIdentity.empty())
    return base::Fail(ErrEnrollmentMaterial);

  // configuration: the version-1 suite and one zero byte.
  base::Bytes context(kOfferSuiteV1.begin(), kOfferSuiteV1.end());
  context.push_back(0);
  auto config = cspopaque::Configuration::MakeStretched(context);
  if (!config) return base::Fail(config.error());
  cspopaque::Server server(std::move(*config));

  base::SecretBytes keySeed(cspopaque::kKeyshareSeedSize);
  random.Fill(keySeed.mutable_view());
  auto keyPair = cspopaque::DeriveDiffieHellmanKeyPair(keySeed.view());
  keySeed.Clear();
  if (!keyPair) return base::Fail(keyPair.error());
  cspopaque::KeyMaterial material;
  material.privateKey = std::move(keyPair->privateKey);
  material.publicKey = keyPair->publicKey;
  material.oprfSeed = base::SecretBytes(kSeedSize);
  random.Fill(material.oprfSeed.mutable_view());
  material.serverIdentity = base::ToBytes(companionIdentity);
  base::SecretBytes encoded = encodeKeyMaterial(material);
  if (base::Error err = server.SetKeyMaterial(std::move(material))) return base::Fail(err);

  auto registration =
      cspopaque::ClientRegistration::Start(password, cspopaque::KsfId::kArgon2id, random);
  if (!registration) return base::Fail(registration.error());
  auto request = cspopaque::ParseRegistrationRequest(registration->Request());
  if (!request) return base::Fail(request.error());
  auto response = server.RegistrationResponse(*request, credentialID);
  if (!response) return base::Fail(response.error());
  auto record = registration->Finalize(*response, clientIdentity, companionIdentity, random);
  if (!record) return base::Fail(record.error());

  Credentials out;
  out.ServerKeyMaterial = std::move(encoded);
  out.CredentialID = base::ToBytes(credentialID);
  out.ClientIdentity = base::ToBytes(clientIdentity);
  out.CompanionIdentity = base::ToBytes(companionIdentity);
  out.RegistrationRecord = std::move(*record);
  return out;
}

}  // namespace e2ee
