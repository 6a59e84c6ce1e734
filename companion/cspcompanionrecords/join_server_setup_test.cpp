#include "companion/cspcompanionrecords/join_server_setup.h"

#include <gtest/gtest.h>

#include "companion/cspidentity/identity_text.h"
#include "companion/cspopaque/binding.h"
#include "companion/cspopaque/profile.h"
#include "companion/cspwire/cbor.h"

namespace cspcompanionrecords {
namespace {

cspidentity::Binding companionBinding(std::string realm, std::uint8_t keyByte) {
  std::array<std::uint8_t, 32> key;
  key.fill(keyByte);
  auto b =
      cspidentity::NewBinding(cspidentity::Realm(std::move(realm)), cspidentity::kKindCompanion,
                              cspidentity::PublicID(987654321), "Workshop PC", 1, key,
                              base::WallTime::FromUnixMillis(1893456000000));
  EXPECT_TRUE(b.has_value());
  return *b;
}

base::Bytes identityBytes(std::string domain, std::string realm, base::ByteView fingerprint) {
  cspopaque::ServerIdentity id{std::move(domain), std::move(realm),
                               base::NullableBytes(fingerprint)};
  auto bytes = cspwire::Marshal(id);
  EXPECT_TRUE(bytes.has_value());
  return *bytes;
}

cspopaque::ServerSetup setupFor(std::string realm, base::ByteView fingerprint,
                                base::ByteView identity) {
  auto s = cspopaque::GenerateServerSetup(realm, fingerprint, identity, 3);
  EXPECT_TRUE(s.has_value());
  return std::move(*s);
}

TEST(JoinServerSetup, AcceptsOnlyTheSetupThatServesThisCompanion) {
  auto companion = companionBinding("example.test", 9);
  auto other = companionBinding("example.test", 10);
  const base::ByteView fp = companion.Fingerprint.view();
  auto own = identityBytes(std::string(cspopaque::kServerIdentityDomain), "example.test", fp);
  EXPECT_FALSE(validateJoinServerSetup(companion, setupFor("example.test", fp, own)));

  auto otherIdentity = identityBytes(std::string(cspopaque::kServerIdentityDomain), "example.test",
                                     other.Fingerprint.view());
  auto wrongID = setupFor("example.test", fp, own);
  wrongID.ID[0] ^= 1;
  auto trailing = own;
  trailing.push_back(0);
  struct Case {
    const char* name;
    cspopaque::ServerSetup setup;
  } cases[] = {
      {"another companion's setup",
       setupFor("example.test", other.Fingerprint.view(), otherIdentity)},
      {"another companion's server identity", setupFor("example.test", fp, otherIdentity)},
      {"another realm",
       setupFor("other.test", fp,
                identityBytes(std::string(cspopaque::kServerIdentityDomain), "other.test", fp))},
      {"identity of another realm",
       setupFor("example.test", fp,
                identityBytes(std::string(cspopaque::kServerIdentityDomain), "other.test", fp))},
      {"identity of another domain",
       setupFor("example.test", fp, identityBytes("QS Link OPAQUE server v2", "example.test", fp))},
      {"identity with trailing bytes", setupFor("example.test", fp, trailing)},
      {"setup ID of another setup", std::move(wrongID)},
      {"no stored secret", cspopaque::ServerSetup{}},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(base::Is(validateJoinServerSetup(companion, c.setup), ErrJoinServerSetupRejected))
        << c.name;
}

}  // namespace
}  // namespace cspcompanionrecords
