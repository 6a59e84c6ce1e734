// The credential head's rules, generations, audit archive and exact decoding.
#include "companion/cspcredentialhead/head.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/hash.h"
#include "testkit/error_assert.h"

namespace cspcredentialhead {
namespace {

using base::Bytes;
using base::NullableBytes;

NullableBytes Fill(std::size_t n, std::uint8_t v) { return NullableBytes(Bytes(n, v)); }

Graph MakeGraph(std::uint64_t generation, std::uint8_t seed, bool channelSlot) {
  Graph g;
  g.Generation = generation;
  g.CredentialIdentifier = Fill(32, seed);
  g.LoginHandle = Fill(32, seed + 1);
  g.EnrollmentID = Fill(32, seed + 2);
  g.AttachmentID = Fill(32, 0xA0);
  g.BootGeneration = Fill(16, 0xB0);
  g.ConsentRecordID = Fill(32, seed + 3);
  g.AuditRecordID = NullableBytes::Empty();
  g.BindingRecordHash = Fill(32, seed + 4);
  if (channelSlot) g.ChannelSlotID = Fill(32, seed + 5);
  g.ReceiptRecordID = Fill(32, seed + 6);
  return g;
}

Head BaseHead() { return Head::New("example.test", Bytes(32, 0x11), Bytes(32, 0x22)); }

// Active 3, retired 2, closed through 5.
Head ThreeTwoFive() {
  Head h = BaseHead();
  h.Active = MakeGraph(3, 0x30, true);
  h.Retired = MakeGraph(2, 0x20, true);
  h.ClosedThroughGeneration = 5;
  return h;
}

TEST(HeadTest, FreshHeadIsValidAndStartsAtGenerationOne) {
  Head h = BaseHead();
  EXPECT_FALSE(h.Validate());
  EXPECT_EQ(ASSERT_VALUE(NextGeneration(h)), 1u);
  EXPECT_EQ(ASSERT_VALUE(h.GenerationHighWater()), 0u);
  auto encoded = ASSERT_VALUE(Encode(h));
  EXPECT_EQ(ASSERT_VALUE(Encode(ASSERT_VALUE(Decode(encoded)))), encoded);
}

TEST(HeadTest, GenerationRules) {
  Head h = ThreeTwoFive();
  ASSERT_FALSE(h.Validate());
  EXPECT_EQ(ASSERT_VALUE(NextGeneration(h)), 6u);
  for (std::uint64_t g : {5u, 6u, 7u}) {
    Head p = h;
    p.Pending = MakeGraph(g, 0x60, false);
    if (g == 6) {
      EXPECT_FALSE(p.Validate());
      EXPECT_EQ(ASSERT_VALUE(p.GenerationHighWater()), 6u);
      EXPECT_EQ(testkit::ErrorOf(NextGeneration(p)).Message(), "credential generation unavailable");
    } else {
      EXPECT_EQ(p.Validate().Message(), "credential head generation rejected") << g;
    }
  }

  Head top = BaseHead();
  top.ClosedThroughGeneration = kMaxGeneration;
  EXPECT_FALSE(top.Validate());
  EXPECT_EQ(testkit::ErrorOf(NextGeneration(top)).Message(), "credential generation unavailable");
  top.ClosedThroughGeneration = kMaxGeneration + 1;
  EXPECT_EQ(top.Validate().Message(), "credential head generation rejected");
}

TEST(HeadTest, ValidateRefusesEachBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Head&)> edit;
    const char* want;
  };
  const Case cases[] = {
      {"domain", [](Head& h) { h.Domain = "QS credential head v2"; },
       "credential head identity rejected"},
      {"realm too long", [](Head& h) { h.Realm = std::string(129, 'r'); },
       "credential head identity rejected"},
      {"short fingerprint", [](Head& h) { h.CompanionFingerprint = Fill(31, 1); },
       "credential head identity rejected"},
      {"generation 0 with fields", [](Head& h) { h.Pending.LoginHandle = Fill(32, 9); },
       "credential head empty graph rejected"},
      {"retired generation 0 with fields",
       [](Head& h) {
         h.Retired = Graph{};
         h.Retired.ChannelSlotID = Fill(32, 9);
       },
       "credential head empty graph rejected"},
      {"pending with channel slot",
       [](Head& h) {
         h.Pending = MakeGraph(4, 0x40, true);
         h.Retired = Graph{};
         h.ClosedThroughGeneration = 0;
       },
       "credential head graph rejected"},
      {"active without channel slot", [](Head& h) { h.Active.ChannelSlotID.reset(); },
       "credential head graph rejected"},
      {"retired short boot generation", [](Head& h) { h.Retired.BootGeneration = Fill(15, 1); },
       "credential head retired graph rejected"},
      {"pending repeats active identifier",
       [](Head& h) {
         h.Pending = MakeGraph(6, 0x60, false);
         h.Pending.CredentialIdentifier = h.Active.CredentialIdentifier;
       },
       "credential head replacement identity rejected"},
      {"pending repeats active login handle",
       [](Head& h) {
         h.Pending = MakeGraph(6, 0x60, false);
         h.Pending.LoginHandle = h.Active.LoginHandle;
       },
       "credential head replacement identity rejected"},
      {"retired without active", [](Head& h) { h.Active = Graph{}; },
       "credential head retired generation rejected"},
      {"retired not below active", [](Head& h) { h.Retired = MakeGraph(3, 0x20, true); },
       "credential head retired generation rejected"},
      {"count without digest", [](Head& h) { h.AuditArchiveCount = 1; },
       "credential audit archive rejected"},
      {"digest of 31 bytes",
       [](Head& h) {
         h.AuditArchiveCount = 1;
         h.AuditArchiveDigest = Fill(31, 1);
       },
       "credential audit archive rejected"},
      {"first sequence not count + 1",
       [](Head& h) { h.RecentAudits.push_back({2, 1, Fill(32, 1), Fill(32, 2)}); },
       "credential audit sequence rejected"},
      {"gap in sequences",
       [](Head& h) {
         h.RecentAudits.push_back({1, 1, Fill(32, 1), Fill(32, 2)});
         h.RecentAudits.push_back({3, 1, Fill(32, 1), Fill(32, 2)});
       },
       "credential audit reference rejected"},
      {"audit generation 0",
       [](Head& h) { h.RecentAudits.push_back({1, 0, Fill(32, 1), Fill(32, 2)}); },
       "credential audit reference rejected"},
  };
  for (const Case& c : cases) {
    Head h = ThreeTwoFive();
    c.edit(h);
    EXPECT_EQ(h.Validate().Message(), c.want) << c.name;
    EXPECT_FALSE(Encode(h).has_value()) << c.name;
  }
}

TEST(HeadTest, CloseThrough) {
  Head h = ThreeTwoFive();
  h.Pending = MakeGraph(6, 0x60, false);
  EXPECT_EQ(h.CloseThrough(6).Message(), "credential generation closure rejected");
  EXPECT_EQ(h.CloseThrough(0).Message(), "credential generation closure rejected");
  EXPECT_EQ(h.ClosedThroughGeneration, 5u);
  EXPECT_FALSE(h.CloseThrough(4));  // lower: unchanged, succeeds
  EXPECT_EQ(h.ClosedThroughGeneration, 5u);

  Head open = ThreeTwoFive();
  EXPECT_FALSE(open.CloseThrough(9));
  EXPECT_EQ(open.ClosedThroughGeneration, 9u);
  EXPECT_EQ(ASSERT_VALUE(NextGeneration(open)), 10u);
  EXPECT_EQ(open.CloseThrough(kMaxGeneration + 1).Message(),
            "credential generation closure rejected");
}

Bytes Part(base::ByteView b) {
  Bytes out(8 + b.size());
  std::uint64_t n = b.size();
  for (int i = 7; i >= 0; --i, n >>= 8) out[i] = static_cast<std::uint8_t>(n);
  std::copy(b.begin(), b.end(), out.begin() + 8);
  return out;
}

TEST(HeadTest, AuditArchiveFoldsPastSixteenEntries) {
  Head h = ThreeTwoFive();
  for (std::uint8_t i = 1; i <= 17; ++i) {
    ASSERT_FALSE(h.ArchiveAudit(3, Bytes(32, i), Bytes(32, 0x80 | i)));
    ASSERT_FALSE(h.Validate()) << int(i);
  }
  EXPECT_EQ(h.AuditArchiveCount, 1u);
  ASSERT_EQ(h.RecentAudits.size(), 16u);
  EXPECT_EQ(h.RecentAudits.front().Sequence, 2u);
  EXPECT_EQ(h.RecentAudits.back().Sequence, 17u);

  // Entry 1 folded over an empty previous digest, written out by hand.
  Bytes label = base::ToBytes(std::string_view("QS credential audit archive v1\0", 31));
  Bytes seq(8, 0), gen(8, 0);
  seq[7] = 1;
  gen[7] = 3;
  Bytes input = base::Concat(
      {label, Part({}), Part(seq), Part(gen), Part(Bytes(32, 1)), Part(Bytes(32, 0x81))});
  auto want = base::crypto::Sha256(input);
  EXPECT_EQ(base::ToHex(h.AuditArchiveDigest.view()), base::ToHex(want));

  // The archive survives encoding; the 18th fold chains on the first digest.
  auto decoded = ASSERT_VALUE(Decode(ASSERT_VALUE(Encode(h))));
  ASSERT_FALSE(decoded.ArchiveAudit(4, Bytes(32, 18), Bytes(32, 0x92)));
  EXPECT_EQ(decoded.AuditArchiveCount, 2u);
  EXPECT_NE(decoded.AuditArchiveDigest, h.AuditArchiveDigest);
  EXPECT_FALSE(decoded.Validate());
}

TEST(HeadTest, ArchiveAuditRefusals) {
  Head h = BaseHead();
  EXPECT_EQ(h.ArchiveAudit(0, Bytes(32, 1), Bytes(32, 2)).Message(),
            "credential audit reference rejected");
  EXPECT_EQ(h.ArchiveAudit(1, Bytes(32, 0), Bytes(32, 2)).Message(),
            "credential audit reference rejected");
  EXPECT_EQ(h.ArchiveAudit(1, Bytes(32, 1), Bytes(32, 0)).Message(),
            "credential audit reference rejected");
  h.AuditArchiveCount = kMaxGeneration;
  h.AuditArchiveDigest = Fill(32, 7);
  EXPECT_EQ(h.ArchiveAudit(1, Bytes(32, 1), Bytes(32, 2)).Message(),
            "credential audit sequence exhausted");
  EXPECT_TRUE(h.RecentAudits.empty());
}

TEST(HeadTest, DecodeIsExact) {
  Head h = ThreeTwoFive();
  h.Pending = MakeGraph(6, 0x60, false);
  ASSERT_FALSE(h.ArchiveAudit(3, Bytes(32, 1), Bytes(32, 2)));
  Bytes encoded = ASSERT_VALUE(Encode(h));
  auto back = ASSERT_VALUE(Decode(encoded));
  EXPECT_EQ(ASSERT_VALUE(Encode(back)), encoded);

  Bytes trailing = encoded;
  trailing.push_back(0x00);
  EXPECT_EQ(testkit::ErrorOf(Decode(trailing)).Message(), "credential head rejected");

  // One more key (12: 0) in the outer map: bump the map header and append.
  Bytes extra = encoded;
  ASSERT_EQ(extra[0] & 0xE0, 0xA0);
  extra[0] += 1;
  extra.push_back(0x0C);
  extra.push_back(0x00);
  EXPECT_EQ(testkit::ErrorOf(Decode(extra)).Message(), "credential head rejected");

  EXPECT_EQ(testkit::ErrorOf(Decode({})).Message(), "credential head rejected");
  Head invalid = h;
  invalid.Pending.Generation = 7;
  EXPECT_EQ(testkit::ErrorOf(Decode(ASSERT_VALUE(cspwire::Marshal(invalid)))).Message(),
            "credential head rejected");
}

TEST(HeadTest, MatchesAndRecordID) {
  Head h = BaseHead();
  EXPECT_TRUE(h.Matches("example.test", Bytes(32, 0x11), Bytes(32, 0x22)));
  EXPECT_FALSE(h.Matches("example.tesT", Bytes(32, 0x11), Bytes(32, 0x22)));
  EXPECT_FALSE(h.Matches("example.test", Bytes(32, 0x22), Bytes(32, 0x11)));
  EXPECT_FALSE(h.Matches("example.test", Bytes(31, 0x11), Bytes(32, 0x22)));

  Bytes input = base::ToBytes(std::string_view("QS credential head record id v1\0", 32));
  const Bytes agentFp(32, 0x11), companionFp(32, 0x22);
  for (base::ByteView part : {base::AsBytes("companion"), base::AsBytes("example.test"),
                              base::ByteView(agentFp), base::ByteView(companionFp)}) {
    Bytes p = Part(part);
    input.insert(input.end(), p.begin(), p.end());
  }
  EXPECT_EQ(base::ToHex(RecordID(kCompanionRole, "example.test", Bytes(32, 0x11), Bytes(32, 0x22))),
            base::ToHex(base::crypto::Sha256(input)));
  EXPECT_NE(RecordID("companion", "example.test", Bytes(32, 0x11), Bytes(32, 0x22)),
            RecordID("companion", "example.tes", Bytes(32, 0x11), Bytes(32, 0x22)));
}

}  // namespace
}  // namespace cspcredentialhead
