#include <algorithm>

#include "base/ct.h"
#include "base/hash.h"
#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/group.h"
#include "companion/cspopaque/profile.h"
#include "companion/cspopaque/server_setup_internal.h"

namespace cspopaque {
namespace {

bool SetupPublicValid(const ServerSetupPublic& p) {
  return p.Domain == kServerSetupPublicDomain && p.Profile == kProfile && p.Suite == kSuite &&
         validRealm(p.Realm) && p.CompanionFingerprint.size() == kFingerprintSize &&
         validGeneration(p.Generation) && p.PublicKey.size() == kElementSize &&
         !p.ServerIdentity.empty() && p.ServerIdentity.size() <= kMaxIdentitySize;
}

}  // namespace

SetupID ServerSetupIDFor(base::ByteView publicBytes) {
  const std::uint8_t zero = 0;
  return base::crypto::Sha256(
      {base::AsBytes(kServerSetupIdLabel), base::ByteView(&zero, 1), publicBytes});
}

base::Result<ServerSetup> encodeServerSetup(std::string_view realm,
                                            base::ByteView companionFingerprint,
                                            base::ByteView serverIdentity, std::uint64_t generation,
                                            base::ByteView privateKey, base::ByteView oprfSeed) {
  if (!validRealm(realm) || companionFingerprint.size() != kFingerprintSize ||
      serverIdentity.empty() || serverIdentity.size() > kMaxIdentitySize ||
      !validGeneration(generation) || privateKey.size() != kScalarSize ||
      oprfSeed.size() != kServerOprfSeedSize)
    return base::Fail(ErrSetupInputs);
  // The caller's buffer is the only copy of the scalar; nothing here decodes it
  // into another one.
  if (!ScalarNonZero(privateKey)) return base::Fail(ErrSetupPrivateScalar);
  auto publicKey = ScalarMultBase(privateKey);
  if (!publicKey) return base::Fail(ErrSetupPrivateScalar);

  ServerSetupPublic pub;
  pub.Domain = kServerSetupPublicDomain;
  pub.Profile = kProfile;
  pub.Suite = kSuite;
  pub.Realm = realm;
  pub.CompanionFingerprint = base::NullableBytes(companionFingerprint);
  pub.Generation = generation;
  pub.PublicKey = base::NullableBytes(base::ByteView(*publicKey));
  pub.ServerIdentity = base::NullableBytes(serverIdentity);
  auto publicBytes = cspwire::Marshal(pub);
  if (!publicBytes) return base::Fail(publicBytes.error());

  ServerSetup setup;
  setup.SecretBytes = encodeServerSetupSecret(*publicBytes, privateKey, oprfSeed);
  setup.ID = ServerSetupIDFor(*publicBytes);
  setup.PublicBytes = std::move(*publicBytes);
  return setup;
}

base::Result<ServerSetup> GenerateServerSetup(std::string_view realm,
                                              base::ByteView companionFingerprint,
                                              base::ByteView serverIdentity,
                                              std::uint64_t generation, base::Random& random) {
  base::SecretBytes scalar = RandomScalar(random);
  base::SecretBytes seed(kServerOprfSeedSize);
  random.Fill(seed.mutable_view());
  auto setup = encodeServerSetup(realm, companionFingerprint, serverIdentity, generation,
                                 scalar.view(), seed.view());
  scalar.Clear();
  seed.Clear();
  return setup;
}

base::Result<LoadedKeyMaterial> loadServerSetup(base::ByteView stored) {
  auto decoded = decodeServerSetupSecret(stored);
  if (!decoded) return base::Fail(decoded.error());
  // decoded's secrets wipe themselves on every return below (SecretBytes).
  if (decoded->publicSetup.empty() || decoded->publicSetup.size() > kMaxPublicSetupSize ||
      decoded->privateKey.size() != kScalarSize || decoded->oprfSeed.size() != kServerOprfSeedSize)
    return base::Fail(ErrSetupSecret);

  LoadedKeyMaterial loaded;
  if (cspwire::UnmarshalExact(decoded->publicSetup, loaded.Public) ||
      !SetupPublicValid(loaded.Public))
    return base::Fail(ErrSetupPublic);

  if (!ScalarNonZero(decoded->privateKey.view())) return base::Fail(ErrSetupScalar);
  KeyMaterial& m = loaded.material;
  m.privateKey = std::move(decoded->privateKey);
  // The material keeps this product, so the server's checks of the same
  // scalar below and when the setup is installed compare without multiplying.
  auto derived = m.DerivedPublicKey();
  if (!derived || !base::crypto::ConstantTimeEqual(*derived, loaded.Public.PublicKey.view())) {
    m.Wipe();
    return base::Fail(ErrSetupMismatch);
  }

  loaded.ID = ServerSetupIDFor(decoded->publicSetup);
  std::copy(loaded.Public.PublicKey.begin(), loaded.Public.PublicKey.end(), m.publicKey.begin());
  m.oprfSeed = std::move(decoded->oprfSeed);
  m.serverIdentity = base::ToBytes(loaded.Public.ServerIdentity.view());

  const std::uint8_t checkContext = 0x01;
  auto config = Configuration::Make(base::ByteView(&checkContext, 1));
  if (!config) {
    m.Wipe();
    return base::Fail(config.error());
  }
  // The server's own check of the material it would be given.
  if (Server::CheckKeyMaterial(m)) {
    m.Wipe();
    return base::Fail(ErrSetupSelfCheck);
  }
  return loaded;
}

void flushServer(std::optional<Server>& server) {
  if (server) server->WipeKeyMaterial();
}

base::Result<PreparedServer> serverFor(base::ByteView stored, const Binding& binding) {
  if (base::Error err = binding.Validate()) return base::Fail(err);
  auto loaded = loadServerSetup(stored);
  if (!loaded) return base::Fail(loaded.error());
  KeyMaterial& material = loaded->material;

  auto config = Configuration::Make(binding.Context);
  if (!config) {
    material.Wipe();
    return base::Fail(config.error());
  }
  PreparedServer prepared;
  prepared.server.emplace(std::move(*config));

  cspopaque::Context context;
  cspopaque::ServerIdentity serverIdentity;
  const ServerSetupPublic& pub = loaded->Public;
  bool matches = !cspwire::UnmarshalExact(binding.Context, context) &&
                 !cspwire::UnmarshalExact(binding.ServerIdentity, serverIdentity);
  if (matches) {
    // Evaluated in full: every comparison runs whatever the earlier ones gave.
    const bool realm = pub.Realm == context.Realm;
    const bool generation = pub.Generation == context.ServerSetupGeneration;
    const bool id = base::crypto::ConstantTimeEqual(context.ServerSetupID, loaded->ID);
    const bool fingerprint =
        base::crypto::ConstantTimeEqual(pub.CompanionFingerprint, serverIdentity.Fingerprint);
    const bool identity =
        base::crypto::ConstantTimeEqual(binding.ServerIdentity, pub.ServerIdentity);
    matches = realm & generation & id & fingerprint & identity;
  }
  if (!matches) {
    material.Wipe();
    return base::Fail(ErrSetupBinding);
  }
  if (base::Error err = prepared.server->SetKeyMaterial(std::move(material))) {
    return base::Fail(base::Wrap(err, kSetupRejectedText));
  }
  prepared.Public = std::move(loaded->Public);
  prepared.ID = loaded->ID;
  return prepared;
}

base::Result<LoadedServerSetup> LoadServerSetupPublic(base::ByteView storedSecret) {
  auto loaded = loadServerSetup(storedSecret);
  if (!loaded) return base::Fail(loaded.error());
  loaded->material.Wipe();
  return LoadedServerSetup{std::move(loaded->Public), loaded->ID};
}

base::Result<LoadedServerSetup> ValidateServerSetup(base::ByteView storedSecret,
                                                    const Binding& binding) {
  auto prepared = serverFor(storedSecret, binding);
  if (!prepared) return base::Fail(prepared.error());
  flushServer(prepared->server);
  return LoadedServerSetup{std::move(prepared->Public), prepared->ID};
}

}  // namespace cspopaque
