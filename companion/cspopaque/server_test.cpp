// Server setup and login server: round trips, the stored form, one table of
// refusals with their texts, and a full registration and login with the test
// client.
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/ct.h"
#include "base/testing/scripted_random.h"
#include "companion/cspopaque/login_server.h"
#include "companion/cspopaque/server_setup.h"
#include "companion/cspopaque/server_setup_internal.h"
#include "testkit/error_assert.h"
#include "testkit/opaque_client.h"

namespace cspopaque {
namespace {

const std::string kRealm = "Example Realm";
const base::Bytes kClientFp(32, 0x11);
const base::Bytes kServerFp(32, 0x22);
const base::Bytes kOtherFp(32, 0x23);
const base::Bytes kTranscript(32, 0x33);
const base::Bytes kPassword = base::ToBytes("correct horse battery staple");

ServerSetup Generate(std::uint64_t generation, base::ByteView fingerprint = kServerFp,
                     std::uint8_t seed = 1) {
  base::Bytes script(96, seed);
  base::ScriptedRandom random(script);
  auto identity = ASSERT_VALUE(EncodeServerIdentity(kRealm, fingerprint));
  return ASSERT_VALUE(GenerateServerSetup(kRealm, fingerprint, identity, generation, random));
}

Binding BindingFor(const ServerSetup& setup, std::uint64_t setupGeneration,
                   base::ByteView serverFp = kServerFp) {
  return ASSERT_VALUE(
      BuildBinding(kRealm, kClientFp, serverFp, 1, kTranscript, setupGeneration, setup.ID));
}

// A setup, a binding for it and a registered credential.
struct Enrolled {
  ServerSetup setup = Generate(1);
  Binding binding = BindingFor(setup, 1);
  base::Bytes record;

  Enrolled() {
    auto client = testkit::OpaqueClient::ForBinding(kPassword, binding);
    auto request = ASSERT_VALUE(client.RegistrationRequest());
    auto response =
        ASSERT_VALUE(RegistrationResponseFor(setup.SecretBytes.view(), request, binding));
    record = ASSERT_VALUE(client.FinalizeRegistration(response)).record;
  }

  std::unique_ptr<LoginServer> NewServer() {
    return ASSERT_VALUE(NewLoginServer(setup.SecretBytes.view(), record, binding)).server;
  }
};

// The stored form with one of its parts replaced.
base::SecretBytes Restored(const ServerSetup& setup, std::optional<base::Bytes> publicSetup,
                           std::optional<base::Bytes> privateKey,
                           std::optional<base::Bytes> oprfSeed = std::nullopt) {
  auto decoded = ASSERT_VALUE(decodeServerSetupSecret(setup.SecretBytes.view()));
  base::Bytes pub = publicSetup.value_or(decoded.publicSetup);
  base::Bytes priv = privateKey.value_or(base::ToBytes(decoded.privateKey.view()));
  base::Bytes seed = oprfSeed.value_or(base::ToBytes(decoded.oprfSeed.view()));
  return encodeServerSetupSecret(pub, priv, seed);
}

// The stored form with its public half re-encoded after `change`.
base::SecretBytes WithPublic(const ServerSetup& setup,
                             const std::function<void(ServerSetupPublic&)>& change) {
  ServerSetupPublic pub;
  EXPECT_FALSE(cspwire::UnmarshalExact(setup.PublicBytes, pub));
  change(pub);
  return Restored(setup, ASSERT_VALUE(cspwire::Marshal(pub)), std::nullopt);
}

// A setup whose realm, companion fingerprint and served server identity are given
// one by one, so that each can disagree with a binding on its own.
ServerSetup GenerateFor(std::string_view realm, base::ByteView fingerprint,
                        base::ByteView identityFingerprint, std::string_view identityRealm) {
  base::ScriptedRandom random(base::Bytes(96, 1));
  auto identity = ASSERT_VALUE(EncodeServerIdentity(identityRealm, identityFingerprint));
  return ASSERT_VALUE(GenerateServerSetup(realm, fingerprint, identity, 1, random));
}

TEST(ServerSetupTest, GenerateLoadRoundTrip) {
  ServerSetup setup = Generate(1);
  auto loaded = LoadServerSetupPublic(setup.SecretBytes.view());
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->ID, setup.ID);
  EXPECT_EQ(loaded->ID, ServerSetupIDFor(setup.PublicBytes));
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(loaded->Public)), setup.PublicBytes);
  EXPECT_EQ(loaded->Public.Realm, kRealm);
  EXPECT_EQ(loaded->Public.Generation, 1u);
  EXPECT_EQ(base::ToBytes(loaded->Public.CompanionFingerprint.view()), kServerFp);
  EXPECT_EQ(base::ToBytes(loaded->Public.ServerIdentity.view()),
            ASSERT_VALUE(EncodeServerIdentity(kRealm, kServerFp)));

  // The stored form is the one the deterministic CBOR encoder writes, and the
  // exact decoder reads it back.
  auto decoded = ASSERT_VALUE(decodeServerSetupSecret(setup.SecretBytes.view()));
  ServerSetupSecret record{base::NullableBytes(decoded.publicSetup),
                           base::NullableBytes(decoded.privateKey.view()),
                           base::NullableBytes(decoded.oprfSeed.view())};
  EXPECT_EQ(ASSERT_VALUE(cspwire::Marshal(record)), base::ToBytes(setup.SecretBytes.view()));
  ServerSetupSecret back;
  EXPECT_FALSE(cspwire::UnmarshalExact(setup.SecretBytes.view(), back));

  // Same scripted randomness, same setup; another one differs.
  EXPECT_EQ(Generate(1).ID, setup.ID);
  EXPECT_NE(Generate(1, kServerFp, 2).ID, setup.ID);
}

// Our secret codec and the exact CBOR decoder refuse the same damaged forms.
TEST(ServerSetupTest, StoredFormIsDecodedExactly) {
  ServerSetup setup = Generate(1);
  const base::Bytes good = base::ToBytes(setup.SecretBytes.view());
  std::vector<std::pair<std::string, base::Bytes>> damaged;
  {
    base::Bytes b = good;
    b.push_back(0x00);
    damaged.push_back({"trailing byte", b});
  }
  {
    base::Bytes b = good;
    b[0] = 0xa4;
    b.insert(b.end(), {0x04, 0x40});
    damaged.push_back({"extra map key", b});
  }
  {
    base::Bytes b = good;
    b[0] = 0xa2;
    damaged.push_back({"map too short", b});
  }
  {
    // The private key's head 0x58 0x20 written in two bytes more (0x59 0x00 0x20).
    base::Bytes b = good;
    std::size_t at = good.size() - (3 + 64) - (3 + 32) + 1;
    ASSERT_EQ(b[at], 0x58);
    b[at] = 0x59;
    b.insert(b.begin() + at + 1, 0x00);
    damaged.push_back({"non-shortest head", b});
  }
  {
    base::Bytes b = good;
    std::size_t at = good.size() - (3 + 64) - (3 + 32);
    b[at] = 0x03;  // key 3 where key 2 belongs
    damaged.push_back({"keys out of order", b});
  }
  damaged.push_back({"empty", {}});
  for (const auto& [name, bytes] : damaged) {
    ServerSetupSecret record;
    EXPECT_TRUE(cspwire::UnmarshalExact(bytes, record)) << name;
    auto loaded = LoadServerSetupPublic(bytes);
    ASSERT_FALSE(loaded.has_value()) << name;
    EXPECT_EQ(loaded.error().Message(), "OPAQUE server setup secret rejected") << name;
  }
}

TEST(ServerSetupTest, SetupForBinding) {
  Enrolled e;
  auto validated = ValidateServerSetup(e.setup.SecretBytes.view(), e.binding);
  ASSERT_TRUE(validated.has_value()) << validated.error();
  EXPECT_EQ(validated->ID, e.setup.ID);
  EXPECT_EQ(validated->Public.Generation, 1u);
}

// The error of a result that should have been refused; a success is reported as
// a failure of the case instead of reading an error that is not there.
template <class T>
base::Error RefusalOf(const base::Result<T>& result) {
  static const base::Error kSucceeded = base::Error::Fixed("unexpectedly succeeded");
  return result.has_value() ? kSucceeded : result.error();
}

// Every refusal of the two layers, each with its text. A case returns the error
// its scenario ends with.
TEST(OpaqueServerRefusals, Table) {
  Enrolled e;
  const base::ByteView stored = e.setup.SecretBytes.view();
  const std::uint64_t kTooBig = std::uint64_t(1) << 63;
  auto ke1For = [&](Binding& b) {
    auto client = testkit::OpaqueClient::ForBinding(kPassword, b);
    return ASSERT_VALUE(client.KE1());
  };

  struct Case {
    std::string name;
    std::function<base::Error()> run;
    base::Error want;
    std::string text;
  };
  std::vector<Case> cases = {
      {"binding made for setup generation 2, stored generation 1",
       [&] {
         Binding b = ASSERT_VALUE(
             BuildBinding(kRealm, kClientFp, kServerFp, 1, kTranscript, 2, e.setup.ID));
         return RefusalOf(NewLoginServer(stored, e.record, b));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"binding of another companion fingerprint",
       [&] {
         Binding b = BindingFor(e.setup, 1, kOtherFp);
         return RefusalOf(ValidateServerSetup(stored, b));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"binding naming another setup ID",
       [&] {
         ServerSetup other = Generate(1, kServerFp, 9);
         return RefusalOf(
             RegistrationResponseFor(stored, base::Bytes(32, 1), BindingFor(other, 1)));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"setup realm differs, everything else matches",
       [&] {
         ServerSetup setup = GenerateFor("Other Realm", kServerFp, kServerFp, kRealm);
         return RefusalOf(ValidateServerSetup(setup.SecretBytes.view(), BindingFor(setup, 1)));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"setup companion fingerprint differs, everything else matches",
       [&] {
         ServerSetup setup = GenerateFor(kRealm, kOtherFp, kServerFp, kRealm);
         return RefusalOf(ValidateServerSetup(setup.SecretBytes.view(), BindingFor(setup, 1)));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"setup serves other server identity bytes, everything else matches",
       [&] {
         ServerSetup setup = GenerateFor(kRealm, kServerFp, kOtherFp, kRealm);
         return RefusalOf(NewLoginServer(setup.SecretBytes.view(), e.record, BindingFor(setup, 1)));
       },
       ErrSetupBinding, "OPAQUE server identity does not match binding"},
      {"invalid binding is refused before the setup is read",
       [&] {
         Binding b = e.binding;
         b.CredentialIdentifier[0] ^= 1;
         return RefusalOf(RegistrationResponseFor(base::Bytes{0x00}, base::Bytes(32, 1), b));
       },
       ErrCredentialIdentifier, "OPAQUE credential identifier mismatch"},
      {"stored public half with generation 2^63",
       [&] {
         auto bad = WithPublic(e.setup, [&](auto& p) { p.Generation = kTooBig; });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored public half with generation 0",
       [&] {
         auto bad = WithPublic(e.setup, [](auto& p) { p.Generation = 0; });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored public half with an empty server identity",
       [&] {
         auto bad = WithPublic(
             e.setup, [](auto& p) { p.ServerIdentity = base::NullableBytes(base::Bytes{}); });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored public half with a realm not in NFC",
       [&] {
         auto bad = WithPublic(e.setup, [](auto& p) { p.Realm = "caf\x65\xcc\x81"; });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored public half with a 96-character suite one byte off",
       [&] {
         auto bad = WithPublic(e.setup, [](auto& p) { p.Suite.back() = 'X'; });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored public half with a 31-byte fingerprint",
       [&] {
         auto bad = WithPublic(e.setup, [](auto& p) {
           p.CompanionFingerprint = base::NullableBytes(base::Bytes(31, 0x22));
         });
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"stored OPRF seed of 63 bytes",
       [&] {
         auto bad = Restored(e.setup, std::nullopt, std::nullopt, base::Bytes(63, 5));
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupSecret, "OPAQUE server setup secret rejected"},
      {"stored private key of 31 bytes",
       [&] {
         auto bad = Restored(e.setup, std::nullopt, base::Bytes(31, 1));
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupSecret, "OPAQUE server setup secret rejected"},
      {"stored private key equal to the group order",
       [&] {
         auto order =
             base::FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")
                 .value();
         auto bad = Restored(e.setup, std::nullopt, order);
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupScalar, "OPAQUE server private scalar rejected"},
      {"encoder given a private key equal to the group order",
       [&] {
         auto identity = ASSERT_VALUE(EncodeServerIdentity(kRealm, kServerFp));
         auto order =
             base::FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")
                 .value();
         return RefusalOf(
             encodeServerSetup(kRealm, kServerFp, identity, 1, order, base::Bytes(64, 5)));
       },
       ErrSetupPrivateScalar, "invalid OPAQUE server private scalar"},
      {"encoder given a server identity of 513 bytes",
       [&] {
         base::Bytes scalar(32, 0);
         scalar[0] = 9;
         return RefusalOf(encodeServerSetup(kRealm, kServerFp, base::Bytes(513, 1), 1, scalar,
                                            base::Bytes(64, 5)));
       },
       ErrSetupInputs, "invalid OPAQUE server setup inputs"},
      {"public half of one setup with the private half of another",
       [&] {
         ServerSetup other = Generate(1, kServerFp, 9);
         auto otherKey = ASSERT_VALUE(decodeServerSetupSecret(other.SecretBytes.view()));
         auto mixed = Restored(e.setup, std::nullopt, base::ToBytes(otherKey.privateKey.view()));
         return RefusalOf(LoadServerSetupPublic(mixed.view()));
       },
       ErrSetupMismatch, "OPAQUE server public/private mismatch"},
      {"public key replaced by another valid point",
       [&] {
         ServerSetupPublic pub;
         EXPECT_FALSE(cspwire::UnmarshalExact(e.setup.PublicBytes, pub));
         ServerSetup other = Generate(1, kServerFp, 9);
         ServerSetupPublic otherPub;
         EXPECT_FALSE(cspwire::UnmarshalExact(other.PublicBytes, otherPub));
         pub.PublicKey = otherPub.PublicKey;
         auto mixed = Restored(e.setup, ASSERT_VALUE(cspwire::Marshal(pub)), std::nullopt);
         return RefusalOf(LoadServerSetupPublic(mixed.view()));
       },
       ErrSetupMismatch, "OPAQUE server public/private mismatch"},
      {"public key and private scalar swapped",
       [&] {
         ServerSetupPublic pub;
         EXPECT_FALSE(cspwire::UnmarshalExact(e.setup.PublicBytes, pub));
         auto key = ASSERT_VALUE(decodeServerSetupSecret(stored));
         base::Bytes point = base::ToBytes(pub.PublicKey.view());
         pub.PublicKey = base::NullableBytes(key.privateKey.view());
         // A point's encoding is almost never below the group order; this one is not.
         EXPECT_FALSE(ScalarCanonical(point));
         auto swapped = Restored(e.setup, ASSERT_VALUE(cspwire::Marshal(pub)), point);
         return RefusalOf(LoadServerSetupPublic(swapped.view()));
       },
       ErrSetupScalar, "OPAQUE server private scalar rejected"},
      {"stored zero private key",
       [&] {
         auto zero = Restored(e.setup, std::nullopt, base::Bytes(32, 0));
         return RefusalOf(LoadServerSetupPublic(zero.view()));
       },
       ErrSetupScalar, "OPAQUE server private scalar rejected"},
      {"zero private key given to the encoder",
       [&] {
         auto identity = ASSERT_VALUE(EncodeServerIdentity(kRealm, kServerFp));
         return RefusalOf(encodeServerSetup(kRealm, kServerFp, identity, 1, base::Bytes(32, 0),
                                            base::Bytes(64, 5)));
       },
       ErrSetupPrivateScalar, "invalid OPAQUE server private scalar"},
      {"setup generation 0",
       [&] {
         auto identity = ASSERT_VALUE(EncodeServerIdentity(kRealm, kServerFp));
         return RefusalOf(GenerateServerSetup(kRealm, kServerFp, identity, 0));
       },
       ErrSetupInputs, "invalid OPAQUE server setup inputs"},
      {"setup generation 2^63",
       [&] {
         auto identity = ASSERT_VALUE(EncodeServerIdentity(kRealm, kServerFp));
         base::Bytes scalar(32, 0);
         scalar[0] = 9;
         return RefusalOf(
             encodeServerSetup(kRealm, kServerFp, identity, kTooBig, scalar, base::Bytes(64, 5)));
       },
       ErrSetupInputs, "invalid OPAQUE server setup inputs"},
      {"stored public half with a wrong literal",
       [&] {
         ServerSetupPublic pub;
         EXPECT_FALSE(cspwire::UnmarshalExact(e.setup.PublicBytes, pub));
         pub.Profile = "link_opaque_pop_v2";
         auto bad = Restored(e.setup, ASSERT_VALUE(cspwire::Marshal(pub)), std::nullopt);
         return RefusalOf(LoadServerSetupPublic(bad.view()));
       },
       ErrSetupPublic, "OPAQUE server setup public rejected"},
      {"registration request of 33 bytes",
       [&] { return RefusalOf(RegistrationResponseFor(stored, base::Bytes(33, 1), e.binding)); },
       ErrRegistrationRequest, "OPAQUE registration request rejected"},
      {"registration request holding the identity element",
       [&] { return RefusalOf(RegistrationResponseFor(stored, base::Bytes(32, 0), e.binding)); },
       ErrInvalidElement, "invalid ristretto255 element"},
      {"registration record of 191 bytes",
       [&] {
         base::Bytes shortRecord(e.record.begin(), e.record.end() - 1);
         return RefusalOf(NewLoginServer(stored, shortRecord, e.binding));
       },
       ErrRegistrationRecord, "OPAQUE registration record rejected"},
      {"registration record whose client key is the identity element",
       [&] {
         base::Bytes bad = e.record;
         std::fill(bad.begin(), bad.begin() + 32, 0);
         return RefusalOf(NewLoginServer(stored, bad, e.binding));
       },
       ErrInvalidElement, "invalid ristretto255 element"},
      {"KE1 of 95 bytes, then a correct KE1 on the same server",
       [&] {
         auto server = e.NewServer();
         base::Bytes ke1 = ke1For(e.binding);
         auto first = server->KE2(e.binding, e.record, base::ByteView(ke1).first(95));
         EXPECT_TRUE(base::Is(testkit::ErrorOf(first), ErrLoginState));
         return RefusalOf(server->KE2(e.binding, e.record, ke1));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"KE1 whose key share is the identity element, then a correct KE1",
       [&] {
         auto server = e.NewServer();
         base::Bytes ke1 = ke1For(e.binding);
         base::Bytes bad = ke1;
         std::fill(bad.begin() + 64, bad.end(), 0);
         EXPECT_TRUE(
             base::Is(testkit::ErrorOf(server->KE2(e.binding, e.record, bad)), ErrInvalidElement));
         return RefusalOf(server->KE2(e.binding, e.record, ke1));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"second KE2 on the same server",
       [&] {
         auto server = e.NewServer();
         base::Bytes ke1 = ke1For(e.binding);
         EXPECT_TRUE(server->KE2(e.binding, e.record, ke1).has_value());
         return RefusalOf(server->KE2(e.binding, e.record, ke1));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"KE2 with an invalid binding, then a correct KE1",
       [&] {
         auto server = e.NewServer();
         Binding bad = e.binding;
         bad.CredentialIdentifier[31] ^= 1;
         base::Bytes ke1 = ke1For(e.binding);
         base::Error first = RefusalOf(server->KE2(bad, e.record, ke1));
         EXPECT_TRUE(base::Is(first, ErrCredentialIdentifier)) << first;
         EXPECT_EQ(first.Message(), "OPAQUE credential identifier mismatch");
         return RefusalOf(server->KE2(e.binding, e.record, ke1));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"KE2 with a valid binding of another credential",
       [&] {
         auto server = e.NewServer();
         Binding other =
             ASSERT_VALUE(BuildBinding(kRealm, kOtherFp, kServerFp, 1, kTranscript, 1, e.setup.ID));
         return RefusalOf(server->KE2(other, e.record, ke1For(e.binding)));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"KE2 with another record than the server was prepared for",
       [&] {
         auto server = e.NewServer();
         base::Bytes otherRecord = e.record;
         otherRecord[100] ^= 1;
         return RefusalOf(server->KE2(e.binding, otherRecord, ke1For(e.binding)));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"wrong KE3 MAC",
       [&] {
         auto server = e.NewServer();
         auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
         auto ke2 = ASSERT_VALUE(server->KE2(e.binding, e.record, ASSERT_VALUE(client.KE1())));
         base::Bytes ke3 = ASSERT_VALUE(client.KE3(ke2)).ke3;
         ke3[5] ^= 0x80;
         return RefusalOf(server->Finish(ke3));
       },
       ErrClientAuthentication, "OPAQUE client authentication failed"},
      {"wrong KE3 MAC followed by a second finish",
       [&] {
         auto server = e.NewServer();
         auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
         auto ke2 = ASSERT_VALUE(server->KE2(e.binding, e.record, ASSERT_VALUE(client.KE1())));
         base::Bytes ke3 = ASSERT_VALUE(client.KE3(ke2)).ke3;
         base::Bytes wrong = ke3;
         wrong[0] ^= 1;
         EXPECT_TRUE(base::Is(testkit::ErrorOf(server->Finish(wrong)), ErrClientAuthentication));
         return RefusalOf(server->Finish(ke3));
       },
       ErrKE3, "OPAQUE KE3 rejected"},
      {"finish before KE2, then KE2",
       [&] {
         auto server = e.NewServer();
         EXPECT_TRUE(base::Is(testkit::ErrorOf(server->Finish(base::Bytes(64, 1))), ErrKE3));
         return RefusalOf(server->KE2(e.binding, e.record, ke1For(e.binding)));
       },
       ErrLoginState, "OPAQUE server login state rejected"},
      {"KE3 of 63 bytes",
       [&] {
         auto server = e.NewServer();
         auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
         EXPECT_TRUE(server->KE2(e.binding, e.record, ASSERT_VALUE(client.KE1())).has_value());
         return RefusalOf(server->Finish(base::Bytes(63, 1)));
       },
       ErrKE3, "OPAQUE KE3 rejected"},
      {"wrong password",
       [&] {
         auto server = e.NewServer();
         auto client = testkit::OpaqueClient::ForBinding(base::ToBytes("wrong"), e.binding);
         auto ke2 = ASSERT_VALUE(server->KE2(e.binding, e.record, ASSERT_VALUE(client.KE1())));
         return RefusalOf(client.KE3(ke2));
       },
       testkit::ErrEnvelopeRecovery, "OPAQUE envelope recovery failed"},
  };
  for (auto& c : cases) {
    base::Error err = c.run();
    EXPECT_TRUE(base::Is(err, c.want)) << c.name << ": " << err;
    EXPECT_EQ(err.Message(), c.text) << c.name;
  }
}

TEST(OpaqueServerRefusals, KeyMaterialRefusedByServerIsWrapped) {
  Server server(ASSERT_VALUE(Configuration::Make(base::Bytes{1})));
  KeyMaterial m;
  m.privateKey = base::SecretBytes(base::Bytes(32, 0));
  m.oprfSeed = base::SecretBytes(base::Bytes(64, 1));
  base::Error err = server.SetKeyMaterial(std::move(m));
  EXPECT_TRUE(base::Is(err, ErrKeyMaterial));
  EXPECT_FALSE(server.HasKeyMaterial());
  EXPECT_TRUE(m.privateKey.empty());  // wiped and released
  base::Error wrapped = base::Wrap(err, kSetupRejectedText);
  EXPECT_EQ(wrapped.Message(), "OPAQUE server setup rejected: OPAQUE server key material rejected");
}

// Loading checks the scalar against the public key and the server checks the
// material again when it takes it; the second check reuses the first product
// only for the same scalar bytes. Material changed after loading is judged on
// what it holds then.
TEST(OpaqueServerRefusals, KeyMaterialChangedAfterLoadingIsCheckedAnew) {
  const ServerSetup setup = Generate(1);
  const ServerSetup other = Generate(1, kServerFp, 2);
  auto otherLoaded = loadServerSetup(other.SecretBytes.view());
  ASSERT_TRUE(otherLoaded.has_value()) << otherLoaded.error();
  const KeyMaterial& o = otherLoaded->material;
  struct Case {
    const char* name;
    std::function<void(KeyMaterial&)> change;
    bool accepted;
  };
  const Case cases[] = {
      {"unchanged", [](KeyMaterial&) {}, true},
      {"another setup's scalar", [&](KeyMaterial& m) { m.privateKey = o.privateKey.Clone(); },
       false},
      {"another setup's scalar and public key",
       [&](KeyMaterial& m) {
         m.privateKey = o.privateKey.Clone();
         m.publicKey = o.publicKey;
       },
       true},
      {"another setup's public key", [&](KeyMaterial& m) { m.publicKey = o.publicKey; }, false},
      {"a public key that is no encoding", [](KeyMaterial& m) { m.publicKey.fill(0xff); }, false},
      {"the identity as public key", [](KeyMaterial& m) { m.publicKey.fill(0); }, false},
      {"a scalar checked in between, then restored",
       [&](KeyMaterial& m) {
         base::SecretBytes own = m.privateKey.Clone();
         m.privateKey = o.privateKey.Clone();
         EXPECT_TRUE(base::Is(Server::CheckKeyMaterial(m), ErrKeyMaterial));
         m.privateKey = std::move(own);
       },
       true},
  };
  for (const Case& c : cases) {
    auto loaded = loadServerSetup(setup.SecretBytes.view());
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    c.change(loaded->material);
    auto product = loaded->material.DerivedPublicKey();
    auto direct = ScalarMultBase(loaded->material.privateKey.view());
    ASSERT_TRUE(product.has_value() && direct.has_value()) << c.name;
    EXPECT_EQ(*product, *direct) << c.name;
    Server server(ASSERT_VALUE(Configuration::Make(base::Bytes{1})));
    base::Error err = server.SetKeyMaterial(std::move(loaded->material));
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err;
      EXPECT_TRUE(server.HasKeyMaterial()) << c.name;
    } else {
      EXPECT_TRUE(base::Is(err, ErrKeyMaterial)) << c.name << ": " << err;
      EXPECT_FALSE(server.HasKeyMaterial()) << c.name;
    }
  }
}

// serverFor hands over a server holding the key material; flushServer takes it
// away, and leaves an absent server alone.
TEST(ServerSetupTest, FlushServerDetachesKeyMaterial) {
  Enrolled e;
  auto prepared = serverFor(e.setup.SecretBytes.view(), e.binding);
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  ASSERT_TRUE(prepared->server.has_value());
  EXPECT_TRUE(prepared->server->HasKeyMaterial());
  EXPECT_TRUE(base::crypto::ConstantTimeEqual(prepared->server->configuration().context(),
                                              e.binding.Context));
  flushServer(prepared->server);
  EXPECT_FALSE(prepared->server->HasKeyMaterial());
  flushServer(prepared->server);
  std::optional<Server> none;
  flushServer(none);
  EXPECT_FALSE(none.has_value());
}

TEST(LoginServerTest, ClientAndServerAgreeOnSessionSecret) {
  Enrolled e;
  auto made = NewLoginServer(e.setup.SecretBytes.view(), e.record, e.binding);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_TRUE(base::crypto::ConstantTimeEqual(made->ID, e.setup.ID));
  LoginServer& server = *made->server;

  auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
  auto ke1 = ASSERT_VALUE(client.KE1());
  ASSERT_EQ(ke1.size(), 96u);
  auto ke2 = server.KE2(e.binding, e.record, ke1);
  ASSERT_TRUE(ke2.has_value()) << ke2.error();
  ASSERT_EQ(ke2->size(), 320u);
  auto login = client.KE3(*ke2);
  ASSERT_TRUE(login.has_value()) << login.error();
  auto secret = server.Finish(login->ke3);
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(secret->size(), 64u);
  EXPECT_TRUE(base::crypto::ConstantTimeEqual(secret->view(), login->sessionKey.view()));

  // Cleared after the finish; closing is harmless, twice.
  EXPECT_TRUE(base::Is(testkit::ErrorOf(server.Finish(login->ke3)), ErrKE3));
  server.Close();
  server.Close();

  // A second login gives another secret.
  auto again = e.NewServer();
  auto client2 = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
  auto ke2b = ASSERT_VALUE(again->KE2(e.binding, e.record, ASSERT_VALUE(client2.KE1())));
  auto login2 = ASSERT_VALUE(client2.KE3(ke2b));
  auto secret2 = ASSERT_VALUE(again->Finish(login2.ke3));
  EXPECT_FALSE(base::crypto::ConstantTimeEqual(secret2.view(), secret->view()));
}

// Close from another task while the exchange runs: each call sees either the whole
// exchange or a cleared server, never a half-cleared one.
TEST(LoginServerTest, CloseRacesWithExchange) {
  Enrolled e;
  for (int round = 0; round < 20; ++round) {
    auto server = e.NewServer();
    auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding);
    base::Bytes ke1 = ASSERT_VALUE(client.KE1());
    std::thread closer([&] { server->Close(); });
    auto ke2 = server->KE2(e.binding, e.record, ke1);
    closer.join();
    if (ke2.has_value()) {
      auto login = client.KE3(*ke2);
      ASSERT_TRUE(login.has_value());
      auto secret = server->Finish(login->ke3);
      // Closed after KE2 or before: never a secret after the close.
      EXPECT_TRUE(base::Is(testkit::ErrorOf(secret), ErrKE3));
    } else {
      EXPECT_TRUE(base::Is(ke2.error(), ErrLoginState));
    }
  }
}

TEST(LoginServerTest, ClientWithOtherIdentityFails) {
  Enrolled e;
  auto server = e.NewServer();
  // Same password, but the client believes in another server identity.
  Binding other = BindingFor(e.setup, 1, kOtherFp);
  auto client = testkit::OpaqueClient::ForBinding(kPassword, other);
  auto ke2 = ASSERT_VALUE(server->KE2(e.binding, e.record, ASSERT_VALUE(client.KE1())));
  EXPECT_FALSE(client.KE3(ke2).has_value());
}

}  // namespace
}  // namespace cspopaque
