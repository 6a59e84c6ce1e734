#include "companion/cspcurlruntime/identities.h"

#include <gtest/gtest.h>

#include "cmake/test_source_root.h"
#include "companion/cspcurl/curl_testing.h"
#include "testkit/known_answers.h"

namespace cspcurlruntime {
namespace {

using cspcurl::ByteField;
using cspcurl::Record;

testkit::KnownAnswers Answers() {
  return testkit::KnownAnswers(std::string(qs_test::SourceRoot()) +
                               "/companion/cspcurlruntime/testdata/known_answers.txt");
}

// The fixed record of testdata/known_answers.py.
Record Connected() {
  Record r = cspcurl::testing::RecordIn(cspcurl::kConnected);
  r.DescriptorSecretHash = ByteField(base::Bytes(32, 0x5A));
  r.DescriptorDigest = ByteField(base::Bytes(32, 0x6B));
  r.BearerSecretHash = ByteField(base::Bytes(32, 0x7C));
  return r;
}

base::Bytes B(base::ByteView v) { return base::Bytes(v.begin(), v.end()); }

TEST(Identities, KnownAnswers) {
  const auto answers = Answers();
  const Record r = Connected();
  EXPECT_EQ(B(descriptorBearerIdentity(r)), answers.Bytes("descriptor_bearer_identity"));
  EXPECT_EQ(B(descriptorTranscript(r)), answers.Bytes("descriptor_transcript"));
  const auto ids = rawChannelIDs(r);
  EXPECT_EQ(B(ids.ChannelID), answers.Bytes("channel_id"));
  EXPECT_EQ(B(ids.Slot), answers.Bytes("channel_slot"));
  // The labels' lengths with their zero byte.
  EXPECT_EQ(kDescriptorBearerIdentityLabel.size() + 1, 42u);
  EXPECT_EQ(kDescriptorTranscriptLabel.size() + 1, 51u);
  EXPECT_EQ(kRequestedGrantLabel.size(), 30u);
  EXPECT_EQ(kChannelIDLabel.size() + 1, 37u);
  EXPECT_EQ(kChannelSlotLabel.size() + 1, 39u);
}

TEST(Identities, ChannelIdentifiersFollowTheBearer) {
  const Record r = Connected();
  EXPECT_EQ(rawChannelIDs(r).ChannelID, rawChannelIDs(Connected()).ChannelID);
  Record other = r;
  other.BearerSecretHash[0] ^= 1;
  EXPECT_FALSE(rawChannelIDs(other).ChannelID == rawChannelIDs(r).ChannelID);
  EXPECT_FALSE(rawChannelIDs(other).Slot == rawChannelIDs(r).Slot);
}

TEST(RequestedGrantHash, KnownAnswersAndOrder) {
  const auto answers = Answers();
  const std::vector<std::string> two{"companion.desktop.read", "companion.exec"};
  std::vector<std::string> names;
  for (int i = 0; i < 24; ++i) names.push_back((i < 10 ? "cap0" : "cap") + std::to_string(i));
  struct Case {
    const char* name;
    std::vector<std::string> list;
  } cases[] = {
      {"requested_grant_two", two}, {"requested_grant_empty", {}}, {"requested_grant_24", names}};
  for (const auto& c : cases) {
    auto got = requestedGrantHash(c.list);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(B(*got), answers.Bytes(c.name)) << c.name;
  }
  EXPECT_NE(*requestedGrantHash({two[1], two[0]}), *requestedGrantHash(two));
}

attachsupervisor::AttachmentProposal ProposalFor(const Record& r) {
  attachsupervisor::AttachmentProposal p;
  p.Profile = "raw_tls_pinned_v1";
  p.ControllerIdentity = descriptorBearerIdentity(r);
  return p;
}

cspsupervisor::EffectiveConsent ConsentFor(const Record& r) {
  cspsupervisor::EffectiveConsent c;
  c.GrantVersion = r.GrantVersion;
  c.ConsentRecordHash = cspcurl::first32(r.ConsentRecordHash);
  c.AuthorizationExpiry =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(r.AbsoluteExpiresAtMS));
  c.Capabilities = r.EffectiveCapabilities;
  return c;
}

TEST(ConsentMatch, EveryComparedField) {
  Record r = Connected();
  r.EffectiveCapabilities = std::vector<std::string>{"companion.desktop.read", "companion.exec"};
  EXPECT_TRUE(rawRecordMatchesConsent(r, ProposalFor(r), ConsentFor(r)));
  struct Case {
    const char* name;
    void (*change)(attachsupervisor::AttachmentProposal&, cspsupervisor::EffectiveConsent&);
  } cases[] = {
      {"profile", [](auto& p, auto&) { p.Profile = "raw_tls_pinned_v2"; }},
      {"identity", [](auto& p, auto&) { p.ControllerIdentity[0] ^= 1; }},
      {"grant version", [](auto&, auto& c) { c.GrantVersion += 1; }},
      {"consent hash", [](auto&, auto& c) { c.ConsentRecordHash[31] ^= 1; }},
      {"expiry 1 ms off",
       [](auto&, auto& c) {
         c.AuthorizationExpiry = *c.AuthorizationExpiry.Add(std::chrono::milliseconds(1));
       }},
      {"capability order", [](auto&, auto& c) { std::swap(c.Capabilities[0], c.Capabilities[1]); }},
  };
  for (const auto& c : cases) {
    auto proposal = ProposalFor(r);
    auto consent = ConsentFor(r);
    c.change(proposal, consent);
    EXPECT_FALSE(rawRecordMatchesConsent(r, proposal, consent)) << c.name;
  }
  // Hashes the match does not compare.
  auto proposal = ProposalFor(r);
  auto consent = ConsentFor(r);
  proposal.RequestedGrantHash.fill(9);
  consent.GrantHash.fill(9);
  consent.TranscriptHash.fill(9);
  EXPECT_TRUE(rawRecordMatchesConsent(r, proposal, consent));
}

attachsupervisor::BindingSnapshot SnapshotFor(const Record& r) {
  attachsupervisor::BindingSnapshot s;
  s.AttachmentID = *attachsupervisor::AttachmentID::FromBytes(r.AttachmentID);
  s.GrantVersion = r.GrantVersion;
  s.ConsentRecordHash = cspcurl::first32(r.ConsentRecordHash);
  s.BootGeneration = *attachsupervisor::BootGeneration::FromBytes(r.Binding.BootGeneration);
  s.AuthorizationExpiry =
      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(r.AbsoluteExpiresAtMS));
  return s;
}

TEST(BindingMatch, EveryComparedField) {
  const Record r = Connected();
  struct Case {
    const char* name;
    void (*change)(attachsupervisor::BindingSnapshot&);
    bool match;
  } cases[] = {
      {"as derived", [](auto&) {}, true},
      {"boot", [](auto& s) { s.BootGeneration = attachsupervisor::BootGeneration({1}); }, false},
      {"grant version", [](auto& s) { s.GrantVersion += 1; }, false},
      {"consent record", [](auto& s) { s.ConsentRecordHash[0] ^= 1; }, false},
      {"attachment", [](auto& s) { s.AttachmentID = attachsupervisor::AttachmentID({7}); }, false},
      {"expiry",
       [](auto& s) {
         s.AuthorizationExpiry = *s.AuthorizationExpiry.Add(std::chrono::milliseconds(-1));
       },
       false},
      {"slot and generation only",
       [](auto& s) {
         s.ChannelSlotID = attachsupervisor::ChannelSlotID({5});
         s.ChannelGeneration = 9;
         s.EffectiveGrantHash.fill(3);
       },
       true},
  };
  for (const auto& c : cases) {
    auto s = SnapshotFor(r);
    c.change(s);
    EXPECT_EQ(rawRecordMatchesBinding(r, s), c.match) << c.name;
  }
  Record shortID = r;
  shortID.AttachmentID.pop_back();
  EXPECT_FALSE(rawRecordMatchesBinding(shortID, SnapshotFor(r)));
}

}  // namespace
}  // namespace cspcurlruntime
