#include "companion/cspopaque/binding.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "companion/cspopaque/configuration.h"
#include "companion/cspopaque/group.h"
#include "companion/cspopaque/profile.h"
#include "testkit/error_assert.h"

namespace cspopaque {
namespace {

const base::Bytes kClientFp(32, 0x11);
const base::Bytes kServerFp(32, 0x22);
const base::Bytes kTranscript(32, 0x33);
const base::Bytes kSetupID(32, 0x44);

base::Result<Binding> Build(std::string_view realm = "Example Realm", std::uint64_t credGen = 1,
                            std::uint64_t setupGen = 1) {
  return BuildBinding(realm, kClientFp, kServerFp, credGen, kTranscript, setupGen, kSetupID);
}

TEST(Realm, Rule) {
  struct Case {
    std::string realm;
    bool valid;
  } cases[] = {
      {std::string(128, 'r'), true},
      {std::string(129, 'r'), false},
      {"", false},
      {"caf\x65\xcc\x81", false},  // e + combining acute: NFC would compose it
      {"caf\xc3\xa9", true},       // the composed form
      {"a\xc2\x85"
       "b",
       false},  // U+0085 (NEL)
      {"a\x7f", false},
      {"a\xe2\x80\xa8"
       "b",
       true},           // U+2028 is not tested further
      {"\xff", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validRealm(c.realm), c.valid) << base::ToHex(base::AsBytes(c.realm));
    EXPECT_EQ(Build(c.realm).has_value(), c.valid);
  }
}

TEST(Binding, BuildThenValidate) {
  auto binding = Build();
  ASSERT_TRUE(binding.has_value());
  EXPECT_FALSE(binding->Validate());
  EXPECT_EQ(
      binding->CredentialIdentifier,
      CredentialIdentifierFor(binding->ClientIdentity, binding->ServerIdentity, binding->Context));
  // The identities decode to the documents the design fixes.
  ClientIdentity client;
  ASSERT_FALSE(cspwire::UnmarshalExact(binding->ClientIdentity, client));
  EXPECT_EQ(client.Domain, "QS Link OPAQUE client v1");
  Context context;
  ASSERT_FALSE(cspwire::UnmarshalExact(binding->Context, context));
  EXPECT_EQ(context.Suite.size(), 96u);
  EXPECT_EQ(context.ServerRole, "target");
  auto serverIdentity = EncodeServerIdentity("Example Realm", kServerFp);
  ASSERT_TRUE(serverIdentity.has_value());
  EXPECT_EQ(*serverIdentity, binding->ServerIdentity);
}

TEST(Binding, CredentialIdentifierIsBoundToEveryByte) {
  auto binding = Build();
  ASSERT_TRUE(binding.has_value());
  for (std::size_t i = 0; i < binding->CredentialIdentifier.size(); ++i) {
    Binding flipped = *binding;
    flipped.CredentialIdentifier[i] ^= 0x01;
    EXPECT_TRUE(base::Is(flipped.Validate(), ErrCredentialIdentifier)) << i;
  }
}

// A binding whose documents were changed and whose identifier was recomputed, so
// that only the content check can catch it.
Binding Reidentified(Binding b) {
  b.CredentialIdentifier = CredentialIdentifierFor(b.ClientIdentity, b.ServerIdentity, b.Context);
  return b;
}

TEST(Binding, RefusesBrokenDocuments) {
  auto good = Build();
  ASSERT_TRUE(good.has_value());

  ServerIdentity otherRealm{"QS Link OPAQUE server v1", "Other Realm",
                            base::NullableBytes(kServerFp)};
  Binding b1 = *good;
  b1.ServerIdentity = ASSERT_VALUE(cspwire::Marshal(otherRealm));
  EXPECT_TRUE(base::Is(Reidentified(b1).Validate(), ErrBindingSemantics));

  Context context;
  ASSERT_FALSE(cspwire::UnmarshalExact(good->Context, context));
  context.ClientRole = "target";
  Binding b2 = *good;
  b2.Context = ASSERT_VALUE(cspwire::Marshal(context));
  EXPECT_TRUE(base::Is(Reidentified(b2).Validate(), ErrBindingSemantics));

  Binding b3 = *good;
  b3.ClientIdentity.push_back(0x00);  // trailing byte
  EXPECT_TRUE(base::Is(Reidentified(b3).Validate(), ErrBindingEncoding));

  Binding b4 = *good;
  b4.Context.clear();
  EXPECT_TRUE(base::Is(Reidentified(b4).Validate(), ErrBindingEncoding));
}

// Each literal and semantic rule on its own: the documents are re-encoded with one
// field changed and the identifier recomputed, so only the semantic check can
// refuse them.
TEST(Binding, RefusesEachBrokenLiteralAndField) {
  auto good = Build();
  ASSERT_TRUE(good.has_value());
  ClientIdentity client;
  ServerIdentity server;
  Context context;
  ASSERT_FALSE(cspwire::UnmarshalExact(good->ClientIdentity, client));
  ASSERT_FALSE(cspwire::UnmarshalExact(good->ServerIdentity, server));
  ASSERT_FALSE(cspwire::UnmarshalExact(good->Context, context));
  const std::string notNfc = "caf\x65\xcc\x81";

  struct Case {
    std::string name;
    std::function<void(ClientIdentity&, ServerIdentity&, Context&)> change;
  };
  const std::vector<Case> cases = {
      {"client domain", [](auto& c, auto&, auto&) { c.Domain = "QS Link OPAQUE client v2"; }},
      {"server domain", [](auto&, auto& s, auto&) { s.Domain = "QS Link OPAQUE client v1"; }},
      {"context domain", [](auto&, auto&, auto& x) { x.Domain = "QS Link OPAQUE context v1 "; }},
      {"profile", [](auto&, auto&, auto& x) { x.Profile = "link_opaque_pop_v2"; }},
      {"suite", [](auto&, auto&, auto& x) { x.Suite.back() = 'X'; }},
      {"client role", [](auto&, auto&, auto& x) { x.ClientRole = "Controller"; }},
      {"server role", [](auto&, auto&, auto& x) { x.ServerRole = "controller"; }},
      {"context realm", [](auto&, auto&, auto& x) { x.Realm = "Example Realm2"; }},
      {"all realms equal but not NFC",
       [&](auto& c, auto& s, auto& x) { c.Realm = s.Realm = x.Realm = notNfc; }},
      {"all realms empty", [](auto& c, auto& s, auto& x) { c.Realm = s.Realm = x.Realm = ""; }},
      {"client fingerprint 31 bytes",
       [](auto& c, auto&, auto&) { c.Fingerprint = base::NullableBytes(base::Bytes(31, 1)); }},
      {"server fingerprint absent",
       [](auto&, auto& s, auto&) { s.Fingerprint = base::NullableBytes(); }},
      {"credential generation 0", [](auto&, auto&, auto& x) { x.CredentialGeneration = 0; }},
      {"setup generation 2^63",
       [](auto&, auto&, auto& x) { x.ServerSetupGeneration = std::uint64_t(1) << 63; }},
      {"transcript 33 bytes",
       [](auto&, auto&, auto& x) {
         x.EnrollmentTranscript = base::NullableBytes(base::Bytes(33, 3));
       }},
      {"setup ID absent", [](auto&, auto&, auto& x) { x.ServerSetupID = base::NullableBytes(); }},
  };
  for (const auto& c : cases) {
    ClientIdentity c2 = client;
    ServerIdentity s2 = server;
    Context x2 = context;
    c.change(c2, s2, x2);
    Binding b;
    b.ClientIdentity = ASSERT_VALUE(cspwire::Marshal(c2));
    b.ServerIdentity = ASSERT_VALUE(cspwire::Marshal(s2));
    b.Context = ASSERT_VALUE(cspwire::Marshal(x2));
    base::Error err = Reidentified(b).Validate();
    EXPECT_TRUE(base::Is(err, ErrBindingSemantics)) << c.name << ": " << err;
    EXPECT_EQ(err.Message(), "OPAQUE binding semantics rejected") << c.name;
  }
  // The unchanged documents pass the same path.
  Binding same;
  same.ClientIdentity = ASSERT_VALUE(cspwire::Marshal(client));
  same.ServerIdentity = ASSERT_VALUE(cspwire::Marshal(server));
  same.Context = ASSERT_VALUE(cspwire::Marshal(context));
  EXPECT_FALSE(Reidentified(same).Validate());
}

TEST(Binding, GenerationBounds) {
  const std::uint64_t kTooBig = std::uint64_t(1) << 63;
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Build("r", 0, 1)), ErrBindingInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Build("r", kTooBig, 1)), ErrBindingInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Build("r", 1, 0)), ErrBindingInputs));
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Build("r", 1, kTooBig)), ErrBindingInputs));
  EXPECT_TRUE(Build("r", kTooBig - 1, kTooBig - 1).has_value());
  EXPECT_TRUE(base::Is(
      testkit::ErrorOf(BuildBinding("r", base::Bytes(31), kServerFp, 1, kTranscript, 1, kSetupID)),
      ErrBindingInputs));
}

TEST(ConfigurationTest, BoundsAndSelfCheck) {
  EXPECT_TRUE(base::Is(testkit::ErrorOf(Configuration::Make({})), ErrContextBounds));
  EXPECT_EQ(testkit::ErrorOf(Configuration::Make(base::Bytes(2049, 1))).Message(),
            "bounded non-empty OPAQUE context required");
  auto config = Configuration::Make(base::Bytes(2048, 7));
  ASSERT_TRUE(config.has_value());
  base::Bytes encoded = config->Serialize();
  EXPECT_EQ(encoded.size(), 2048u + 8);
  auto again = Configuration::Deserialize(encoded);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *config);

  // Every identifier byte and the length are checked.
  for (std::size_t i = 0; i < 8; ++i) {
    base::Bytes bad = encoded;
    bad[i] ^= 0x02;
    EXPECT_FALSE(Configuration::Deserialize(bad).has_value()) << i;
  }
  base::Bytes longer = encoded;
  longer.push_back(0);
  EXPECT_FALSE(Configuration::Deserialize(longer).has_value());
}

TEST(Group, RefusesIdentityAndNonCanonicalEncodings) {
  EXPECT_FALSE(DecodeElement(base::Bytes(32, 0)).has_value());  // identity
  base::Bytes high(32, 0xff);
  high[31] = 0x7f;  // above the field prime
  EXPECT_FALSE(DecodeElement(high).has_value());
  auto base = ScalarMultBase(base::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(base.has_value());
  EXPECT_TRUE(DecodeElement(*base).has_value());
  base::Bytes negative(base->begin(), base->end());
  negative[0] |= 1;  // a "negative" field element is not a canonical encoding
  EXPECT_FALSE(DecodeElement(negative).has_value());
  EXPECT_FALSE(DecodeElement(base::Bytes(31, 1)).has_value());

  // Scalars: L - 1 is the largest canonical one, L and above are refused, zero is
  // canonical but not usable as a key.
  base::Bytes order =
      base::FromHex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010").value();
  EXPECT_FALSE(ScalarCanonical(order));
  base::Bytes belowOrder = order;
  belowOrder[0] -= 1;
  EXPECT_TRUE(ScalarCanonical(belowOrder));
  EXPECT_TRUE(ScalarCanonical(base::Bytes(32, 0)));
  EXPECT_FALSE(ScalarNonZero(base::Bytes(32, 0)));
  EXPECT_FALSE(ScalarMultBase(base::Bytes(32, 0)).has_value());
  EXPECT_FALSE(ScalarMultBase(order).has_value());
}

}  // namespace
}  // namespace cspopaque
