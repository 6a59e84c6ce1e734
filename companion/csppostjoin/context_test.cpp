#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion/csppostjoin/csppostjoin_testing.h"
#include "testkit/error_assert.h"

namespace csppostjoin {
namespace {

using fixture::Fill;

template <typename T>
using Flaw = std::pair<const char*, std::function<void(T&)>>;

constexpr std::uint64_t kTwo63 = std::uint64_t(1) << 63;

TEST(TextRule, CasesFromTheRule) {
  const std::pair<std::string, bool> cases[] = {
      {"Front office", true},
      {std::string(128, 'n'), true},
      {std::string(129, 'n'), false},
      {std::string(64, '\xC3'), false},  // not UTF-8
      {std::string(63, 'n') + "\xC3\xA9", true},
      {"Cafe\xCC\x81", false},             // NFD
      {"Caf\xC3\xA9", true},               // NFC
      {"Front\xE2\x80\x8Boffice", false},  // U+200B
      {"Front\toffice", false},
      {" Front", false},
      {"Front ", false},
      {"\xC2\xA0"
       "Front",
       false},                   // U+00A0 leading
      {"Front\xC2\xA0", false},  // U+00A0 trailing
      {"Front\xC2\xA0office", true},
      {"soft\xC2\xADhyphen", false},  // U+00AD, Cf
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(validText(text, 1, 128), ok);
  }
  EXPECT_TRUE(validText("", 0, 128));
}

TEST(EnrollmentContext, ValidationTable) {
  EXPECT_FALSE(validateEnrollmentContext(fixture::Enrollment()));
  EnrollmentContext zeros = fixture::Enrollment();
  zeros.ParentConnectionInfoID = Fill(0);
  zeros.EffectiveGrantSHA256 = Fill(0);
  EXPECT_FALSE(validateEnrollmentContext(zeros));  // length only, never non-zero
  const Flaw<EnrollmentContext> flaws[] = {
      {"label trailing space", [](auto& r) { r.Domain += " "; }},
      {"label v2", [](auto& r) { r.Domain = "QS post-Join enrollment context v2"; }},
      {"parent id 31", [](auto& r) { r.ParentConnectionInfoID = Fill(1, 31); }},
      {"envelope absent", [](auto& r) { r.ParentEnvelopeSHA256.reset(); }},
      {"transcript 33", [](auto& r) { r.JoinTranscriptSHA256 = Fill(3, 33); }},
      {"enrollment empty", [](auto& r) { r.EnrollmentID = base::NullableBytes::Empty(); }},
      {"attachment 16", [](auto& r) { r.AttachmentID = Fill(5, 16); }},
      {"agent binding 31", [](auto& r) { r.AgentBindingSHA256 = Fill(6, 31); }},
      {"companion binding 31", [](auto& r) { r.CompanionBindingSHA256 = Fill(7, 31); }},
      {"consent 31", [](auto& r) { r.ConsentRecordSHA256 = Fill(8, 31); }},
      {"grant 31", [](auto& r) { r.EffectiveGrantSHA256 = Fill(9, 31); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    EnrollmentContext r = fixture::Enrollment();
    flaw(r);
    EXPECT_EQ(validateEnrollmentContext(r).Message(), "post-Join enrollment context rejected");
    auto encoded = EncodeEnrollmentContext(r);
    ASSERT_FALSE(encoded);
    EXPECT_TRUE(base::Is(encoded.error(), ErrEnrollmentContext));
    EXPECT_FALSE(EnrollmentContextDigest(r));
    // A decoder refuses the same record even when it is well-formed CBOR.
    auto raw = ASSERT_VALUE(cspwire::Marshal(r));
    auto decoded = DecodeEnrollmentContext(raw);
    ASSERT_FALSE(decoded);
    EXPECT_TRUE(base::Is(decoded.error(), ErrEnrollmentContext));
  }
}

TEST(PreparedBindingContext, ValidationTable) {
  EXPECT_FALSE(validatePreparedBindingContext(fixture::Binding()));
  const Flaw<PreparedBindingContext> accepted[] = {
      {"public IDs at the bounds",
       [](auto& r) {
         r.AgentPublicID = 100000000;
         r.CompanionPublicID = 999999999;
       }},
      {"128-byte name", [](auto& r) { r.AgentDisplayName = std::string(128, 'a'); }},
      {"spaces inside", [](auto& r) { r.CompanionDisplayName = "Front  office desk"; }},
      {"identities 1 and 512",
       [](auto& r) {
         r.ClientIdentity = Fill(1, 1);
         r.ServerIdentity = Fill(1, 512);
       }},
      {"context 2048", [](auto& r) { r.OpaqueContext = Fill(1, 2048); }},
      {"generations 2^63-1",
       [](auto& r) {
         r.CredentialGeneration = kTwo63 - 1;
         r.ServerSetupGeneration = kTwo63 - 1;
       }},
  };
  for (const auto& [name, change] : accepted) {
    SCOPED_TRACE(name);
    PreparedBindingContext r = fixture::Binding();
    change(r);
    EXPECT_FALSE(validatePreparedBindingContext(r));
    auto encoded = EncodePreparedBindingContext(r);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(ASSERT_VALUE(DecodePreparedBindingContext(*encoded)), r);
  }
  const Flaw<PreparedBindingContext> flaws[] = {
      {"label", [](auto& r) { r.Domain = "QS post-Join prepared binding context v2"; }},
      {"binding domain", [](auto& r) { r.BindingDomain = "QS Link OPAQUE binding v2"; }},
      {"profile", [](auto& r) { r.OpaqueProfile = "link_opaque_pop_v2"; }},
      {"suite", [](auto& r) { r.OpaqueSuite.pop_back(); }},
      {"enrollment 31", [](auto& r) { r.EnrollmentID = Fill(4, 31); }},
      {"offer absent", [](auto& r) { r.OfferID.reset(); }},
      {"realm empty", [](auto& r) { r.Realm.clear(); }},
      {"realm leading space", [](auto& r) { r.Realm = " example.test"; }},
      {"agent id 99999999", [](auto& r) { r.AgentPublicID = 99999999; }},
      {"companion id 1000000000", [](auto& r) { r.CompanionPublicID = 1000000000; }},
      {"name leading space", [](auto& r) { r.AgentDisplayName = " Help desk"; }},
      {"name trailing space", [](auto& r) { r.AgentDisplayName = "Help desk "; }},
      {"name U+200B",
       [](auto& r) {
         r.AgentDisplayName =
             "Help\xE2\x80\x8B"
             "desk";
       }},
      {"name tab", [](auto& r) { r.CompanionDisplayName = "Front\toffice"; }},
      {"name NFD", [](auto& r) { r.CompanionDisplayName = "Cafe\xCC\x81"; }},
      {"name 129 bytes",
       [](auto& r) { r.CompanionDisplayName = std::string(127, 'a') + "\xC3\xA9"; }},
      {"agent fingerprint 31", [](auto& r) { r.AgentFingerprint = Fill(1, 31); }},
      {"companion fingerprint 33", [](auto& r) { r.CompanionFingerprint = Fill(1, 33); }},
      {"credential generation 0", [](auto& r) { r.CredentialGeneration = 0; }},
      {"credential generation 2^63", [](auto& r) { r.CredentialGeneration = kTwo63; }},
      {"credential identifier 31", [](auto& r) { r.CredentialIdentifier = Fill(1, 31); }},
      {"client identity empty", [](auto& r) { r.ClientIdentity = base::NullableBytes::Empty(); }},
      {"client identity 513", [](auto& r) { r.ClientIdentity = Fill(1, 513); }},
      {"server identity 513", [](auto& r) { r.ServerIdentity = Fill(1, 513); }},
      {"context 2049", [](auto& r) { r.OpaqueContext = Fill(1, 2049); }},
      {"context absent", [](auto& r) { r.OpaqueContext.reset(); }},
      {"transcript 31", [](auto& r) { r.EnrollmentTranscript = Fill(1, 31); }},
      {"boot generation 32", [](auto& r) { r.EnrollmentBootGeneration = Fill(1, 32); }},
      {"consent 31", [](auto& r) { r.ConsentRecordSHA256 = Fill(1, 31); }},
      {"grant 31", [](auto& r) { r.EffectiveGrantSHA256 = Fill(1, 31); }},
      {"login handle 31", [](auto& r) { r.LoginHandle = Fill(1, 31); }},
      {"setup generation 0", [](auto& r) { r.ServerSetupGeneration = 0; }},
      {"setup generation 2^63", [](auto& r) { r.ServerSetupGeneration = kTwo63; }},
      {"setup id 31", [](auto& r) { r.ServerSetupID = Fill(1, 31); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    PreparedBindingContext r = fixture::Binding();
    flaw(r);
    EXPECT_EQ(validatePreparedBindingContext(r).Message(),
              "post-Join prepared binding context rejected");
    EXPECT_FALSE(EncodePreparedBindingContext(r));
    EXPECT_FALSE(PreparedBindingContextDigest(r));
  }
}

TEST(PreparedBindingContext, LargestRecordStaysWithinItsLimit) {
  PreparedBindingContext r = fixture::Binding();
  r.Realm = std::string(128, 'r');
  r.AgentDisplayName = std::string(128, 'a');
  r.CompanionDisplayName = std::string(128, 'c');
  r.AgentPublicID = r.CompanionPublicID = 999999999;
  r.CredentialGeneration = r.ServerSetupGeneration = kTwo63 - 1;
  r.ClientIdentity = Fill(1, 512);
  r.ServerIdentity = Fill(2, 512);
  r.OpaqueContext = Fill(3, 2048);
  auto encoded = EncodePreparedBindingContext(r);
  ASSERT_TRUE(encoded) << encoded.error();
  EXPECT_LT(encoded->size(), kMaxPreparedBindingContext);
}

TEST(ArtifactServiceAuthority, ValidationTable) {
  EXPECT_FALSE(validateArtifactServiceAuthority(fixture::Authority()));
  ArtifactServiceAuthority production = fixture::Authority();
  production.ArtifactChannel = "production";
  EXPECT_FALSE(validateArtifactServiceAuthority(production));
  const Flaw<ArtifactServiceAuthority> flaws[] = {
      {"label", [](auto& r) { r.Domain = "QS post-Join artifact service authority v0"; }},
      {"audience empty", [](auto& r) { r.Audience.clear(); }},
      {"audience 129", [](auto& r) { r.Audience = std::string(129, 'a'); }},
      {"epoch 0", [](auto& r) { r.ArtifactRootEpoch = 0; }},
      {"epoch 2^63", [](auto& r) { r.ArtifactRootEpoch = kTwo63; }},
      {"root key 31", [](auto& r) { r.ArtifactRootKeyID = Fill(1, 31); }},
      {"update 31", [](auto& r) { r.ArtifactUpdateSHA256 = Fill(1, 31); }},
      {"build 31", [](auto& r) { r.ArtifactBuildID = Fill(1, 31); }},
      {"channel Test", [](auto& r) { r.ArtifactChannel = "Test"; }},
      {"channel PRODUCTION", [](auto& r) { r.ArtifactChannel = "PRODUCTION"; }},
      {"channel beta", [](auto& r) { r.ArtifactChannel = "beta"; }},
      {"bundle revision 0", [](auto& r) { r.RegistryBundleRevision = 0; }},
      {"bundle 31", [](auto& r) { r.RegistryBundleSHA256 = Fill(1, 31); }},
      {"preferred key 31", [](auto& r) { r.PreferredRegistryKeyID = Fill(1, 31); }},
      {"manifest revision 2^63", [](auto& r) { r.ServiceManifestRevision = kTwo63; }},
      {"manifest 31", [](auto& r) { r.ServiceManifestSHA256 = Fill(1, 31); }},
      {"registry endpoint 31", [](auto& r) { r.RegistryEndpointID = Fill(1, 31); }},
      {"relay endpoint absent", [](auto& r) { r.RelayEndpointID.reset(); }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    ArtifactServiceAuthority r = fixture::Authority();
    flaw(r);
    EXPECT_EQ(validateArtifactServiceAuthority(r).Message(),
              "post-Join artifact authority rejected");
    EXPECT_FALSE(EncodeArtifactServiceAuthority(r));
  }
}

TEST(ContextRecords, RoundTripAndDigestsFollowEveryField) {
  auto e = ASSERT_VALUE(EncodeEnrollmentContext(fixture::Enrollment()));
  EXPECT_EQ(ASSERT_VALUE(DecodeEnrollmentContext(e)), fixture::Enrollment());
  auto p = ASSERT_VALUE(EncodePreparedBindingContext(fixture::Binding()));
  EXPECT_EQ(ASSERT_VALUE(DecodePreparedBindingContext(p)), fixture::Binding());
  auto a = ASSERT_VALUE(EncodeArtifactServiceAuthority(fixture::Authority()));
  EXPECT_EQ(ASSERT_VALUE(DecodeArtifactServiceAuthority(a)), fixture::Authority());

  EXPECT_EQ(ASSERT_VALUE(EnrollmentContextDigest(fixture::Enrollment())),
            domainDigest(kEnrollmentContextDomain, e));
  EnrollmentContext changed = fixture::Enrollment();
  changed.AttachmentID.mutable_bytes()[31] ^= 1;
  EXPECT_NE(ASSERT_VALUE(EnrollmentContextDigest(changed)),
            ASSERT_VALUE(EnrollmentContextDigest(fixture::Enrollment())));
  // The label starts the digest: the same bytes under another label differ.
  EXPECT_NE(domainDigest(kEnrollmentContextDomain, e),
            domainDigest(kArtifactServiceAuthorityDomain, e));
}

// Non-canonical and oversized inputs, applied to each decoder.
TEST(ContextRecords, ExactAndBoundedDecoding) {
  struct Case {
    const char* name;
    base::Bytes encoded;
    std::size_t limit;
    std::function<bool(base::ByteView)> decodes;
  };
  const Case cases[] = {
      {"enrollment", ASSERT_VALUE(EncodeEnrollmentContext(fixture::Enrollment())), 2048,
       [](base::ByteView b) { return DecodeEnrollmentContext(b).has_value(); }},
      {"binding", ASSERT_VALUE(EncodePreparedBindingContext(fixture::Binding())), 6144,
       [](base::ByteView b) { return DecodePreparedBindingContext(b).has_value(); }},
      {"authority", ASSERT_VALUE(EncodeArtifactServiceAuthority(fixture::Authority())), 2048,
       [](base::ByteView b) { return DecodeArtifactServiceAuthority(b).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.decodes(c.encoded));
    EXPECT_FALSE(c.decodes({}));
    auto trailing = c.encoded;
    trailing.push_back(0x00);
    EXPECT_FALSE(c.decodes(trailing));
    // The map head is one byte below 24 pairs, two bytes (0xB8 n) from 24.
    const std::size_t head = c.encoded[0] == 0xB8 ? 2 : 1;
    auto morePairs = [&](base::Bytes b) {
      b[head - 1] += 1;
      return b;
    };
    auto extra = morePairs(c.encoded);  // one more pair: key 30 -> 0
    extra.insert(extra.end(), {0x18, 0x1E, 0x00});
    EXPECT_FALSE(c.decodes(extra));
    auto duplicate = morePairs(c.encoded);  // key 1 written twice
    ASSERT_EQ(duplicate[head], 0x01);
    ASSERT_EQ(duplicate[head + 1], 0x78);  // every label is over 23 bytes
    duplicate.insert(duplicate.end(), c.encoded.begin() + head,
                     c.encoded.begin() + head + 3 + c.encoded[head + 2]);
    EXPECT_FALSE(c.decodes(duplicate));
    // A limit + 1 input is refused whatever it holds.
    EXPECT_FALSE(c.decodes(base::Bytes(c.limit + 1, 0xA0)));
  }
  // Non-shortest integer: the enrollment context has none, the authority does.
  auto a = ASSERT_VALUE(EncodeArtifactServiceAuthority(fixture::Authority()));
  const std::uint8_t epoch[] = {0x03, 0x03};  // key 3, epoch 3
  auto at = std::search(a.begin(), a.end(), std::begin(epoch), std::end(epoch));
  ASSERT_NE(at, a.end());
  base::Bytes longer(a.begin(), at + 1);
  longer.insert(longer.end(), {0x18, 0x03});
  longer.insert(longer.end(), at + 2, a.end());
  EXPECT_FALSE(DecodeArtifactServiceAuthority(longer));
}

TEST(SupervisorChannelID, DerivationAndAdoptionTarget) {
  EXPECT_TRUE(
      base::Is(testkit::ErrorOf(DeriveSupervisorChannelID(Fill(1, 31))), ErrLoginChannelID));
  EXPECT_EQ(testkit::ErrorOf(DeriveSupervisorChannelID(Fill(1, 33))).Message(),
            "Login channel ID rejected");
  EXPECT_EQ(ASSERT_VALUE(DeriveSupervisorChannelID(Fill(1))),
            ASSERT_VALUE(DeriveSupervisorChannelID(Fill(1))));
  EXPECT_NE(ASSERT_VALUE(DeriveSupervisorChannelID(Fill(1))),
            ASSERT_VALUE(DeriveSupervisorChannelID(Fill(2))));

  const base::Bytes channel = Fill(0x61);
  auto derived = ASSERT_VALUE(DeriveSupervisorChannelID(channel));
  ApplicationAdoptionTarget good{std::string(kApplicationAdoptionTargetDomain),
                                 1,
                                 Fill(0x62),
                                 Fill(0x63),
                                 base::ToBytes(derived),
                                 Fill(0x64),
                                 4,
                                 Fill(0x65, 16),
                                 "desk.primary",
                                 2};
  ASSERT_FALSE(validateApplicationAdoptionTarget(channel, good));
  auto encoded = ASSERT_VALUE(EncodeApplicationAdoptionTarget(channel, good));
  EXPECT_EQ(ASSERT_VALUE(ApplicationAdoptionTargetDigest(channel, good)),
            domainDigest(kApplicationAdoptionTargetDomain, encoded));

  const Flaw<ApplicationAdoptionTarget> flaws[] = {
      {"label", [](auto& t) { t.Domain = "QS Link Application adoption target v2"; }},
      {"version 2", [](auto& t) { t.Version = 2; }},
      {"binding 31", [](auto& t) { t.CompanionBindingSHA256 = Fill(1, 31); }},
      {"attachment 31", [](auto& t) { t.AttachmentID = Fill(1, 31); }},
      {"channel id of another login",
       [](auto& t) {
         t.SupervisorChannelID = base::ToBytes(ASSERT_VALUE(DeriveSupervisorChannelID(Fill(0x66))));
       }},
      {"channel id 32", [](auto& t) { t.SupervisorChannelID = Fill(1, 32); }},
      {"slot 31", [](auto& t) { t.ChannelSlotID = Fill(1, 31); }},
      {"generation 0", [](auto& t) { t.ChannelGeneration = 0; }},
      {"boot 32", [](auto& t) { t.BootGeneration = Fill(1, 32); }},
      {"endpoint empty", [](auto& t) { t.ApplicationEndpointID.clear(); }},
      {"endpoint trailing space", [](auto& t) { t.ApplicationEndpointID += " "; }},
      {"endpoint 129", [](auto& t) { t.ApplicationEndpointID = std::string(129, 'e'); }},
      {"grant version 2^63", [](auto& t) { t.GrantVersion = kTwo63; }},
  };
  for (const auto& [name, flaw] : flaws) {
    SCOPED_TRACE(name);
    ApplicationAdoptionTarget t = good;
    flaw(t);
    EXPECT_EQ(validateApplicationAdoptionTarget(channel, t).Message(),
              "Application adoption target rejected");
    EXPECT_FALSE(ApplicationAdoptionTargetDigest(channel, t));
  }
  // A login channel identifier that cannot be derived rejects the target.
  EXPECT_EQ(validateApplicationAdoptionTarget(Fill(1, 31), good).Message(),
            "Application adoption target rejected");
}

}  // namespace
}  // namespace csppostjoin
