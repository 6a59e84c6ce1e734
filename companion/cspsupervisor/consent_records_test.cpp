// The consent request's list rules, the effective grant digest, the window
// conversion and the owning copies of consent records.
#include "companion/cspsupervisor/consent_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hash.h"
#include "testkit/error_assert.h"

namespace cspsupervisor {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(ConsentLists, SortedUniqueStringsRules) {
  const std::string longest(kMaxConsentListEntry, 'a');
  struct Case {
    const char* name;
    Strings list;
    std::size_t maximum;
    bool ok;
  };
  const Case cases[] = {
      {"empty list", {}, 0, true},
      {"ascending", {"a", "b", "c"}, 3, true},
      {"512-byte entry", {longest}, 1, true},
      {"513-byte entry", {longest + "a"}, 1, false},
      {"empty entry", {""}, 1, false},
      {"duplicate", {"a", "a"}, 2, false},
      {"out of order", {"b", "a"}, 2, false},
      {"prefix sorts first", {"a", "ab"}, 2, true},
      {"bytewise, not signed char", {"z", "\xc3\xa9"}, 2, true},
      {"bytewise, high byte before ASCII", {"\xc3\xa9", "z"}, 2, false},
      {"over the count", {"a", "b"}, 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(sortedUniqueStrings(c.list, c.maximum), c.ok) << c.name;
}

TEST(ConsentLists, SortedClassificationsRules) {
  using L = std::vector<CapabilityClassification>;
  EXPECT_TRUE(sortedClassifications(L{}));
  EXPECT_TRUE(sortedClassifications(L{{"a", "host_observing"}, {"b", "privileged_global"}}));
  EXPECT_TRUE(sortedClassifications(L{{std::string(2000, 'x'), "free_execution"}}));
  EXPECT_FALSE(sortedClassifications(L{{"a", "root"}}));
  EXPECT_FALSE(sortedClassifications(L{{"a", "Host_observing"}}));
  EXPECT_FALSE(sortedClassifications(L{{"", "host_observing"}}));
  EXPECT_FALSE(sortedClassifications(L{{"b", "host_observing"}, {"a", "host_observing"}}));
  EXPECT_FALSE(sortedClassifications(L{{"a", "host_observing"}, {"a", "host_mutating"}}));
  L full;
  for (int i = 0; i < 257; ++i) full.push_back({std::to_string(1000 + i), "attachment_internal"});
  EXPECT_FALSE(sortedClassifications(full));
  full.pop_back();
  EXPECT_TRUE(sortedClassifications(full));
}

TEST(EffectiveGrantDigest, BoundsAndDomain) {
  EXPECT_RESULT_ERROR(EffectiveGrantDigest({}), ErrCanonicalEffectiveGrant);
  const base::Bytes over(kMaxCanonicalGrant + 1, 0x01);
  EXPECT_RESULT_ERROR(EffectiveGrantDigest(over), ErrCanonicalEffectiveGrant);
  const base::Bytes largest(kMaxCanonicalGrant, 0x01);
  auto d = EffectiveGrantDigest(largest);
  ASSERT_TRUE(d) << d.error();
  const base::Bytes grant = base::ToBytes("grant");
  auto g = EffectiveGrantDigest(grant);
  ASSERT_TRUE(g) << g.error();
  const std::uint8_t zero = 0;
  EXPECT_EQ(*g, base::crypto::Sha256({base::AsBytes("QS canonical effective grant v1"),
                                      base::ByteView(&zero, 1), grant}));
}

TEST(DurationMilliseconds, TruncatesAndClampsAtZero) {
  EXPECT_EQ(durationMilliseconds(1900us), 1u);
  EXPECT_EQ(durationMilliseconds(999us), 0u);
  EXPECT_EQ(durationMilliseconds(300s), 300000u);
  EXPECT_EQ(durationMilliseconds(0ns), 0u);
  EXPECT_EQ(durationMilliseconds(-5ms), 0u);
}

TEST(ConsentCopies, ShareNoStorageWithTheirSource) {
  EffectiveConsent e;
  e.Capabilities = {"exec.run"};
  e.AllowedRoots = {"/srv"};
  e.SupervisorRights = {"status"};
  e.RevocationRights = {"revoke"};
  e.GlobalResourceRights = {"gpu"};
  e.Classifications = {{"exec.run", "free_execution"}};
  PreparedConsent p;
  p.Effective = e;
  p.Encoded = {1, 2, 3};
  p.Record.EffectiveCapabilities = {"exec.run"};
  p.Record.AttachmentID = base::NullableBytes(base::Bytes(32, 0x11));

  EffectiveConsent ec = cloneEffectiveConsent(e);
  PreparedConsent pc = clonePreparedConsent(p);
  ec.Capabilities[0][0] = 'X';
  ec.AllowedRoots.push_back("/tmp");
  ec.SupervisorRights.clear();
  ec.RevocationRights[0] = "other";
  ec.GlobalResourceRights[0][0] = 'X';
  ec.Classifications[0].Class = "host_observing";
  pc.Encoded[0] = 9;
  pc.Record.EffectiveCapabilities[0] = "changed";
  pc.Record.AttachmentID.mutable_bytes()[0] = 0;
  pc.Effective.Capabilities[0] = "changed";

  EXPECT_EQ(e.Capabilities, Strings{"exec.run"});
  EXPECT_EQ(e.AllowedRoots, Strings{"/srv"});
  EXPECT_EQ(e.SupervisorRights, Strings{"status"});
  EXPECT_EQ(e.RevocationRights, Strings{"revoke"});
  EXPECT_EQ(e.GlobalResourceRights, Strings{"gpu"});
  EXPECT_EQ(e.Classifications[0].Class, "free_execution");
  EXPECT_EQ(p.Encoded, (base::Bytes{1, 2, 3}));
  EXPECT_EQ(p.Record.EffectiveCapabilities[0], "exec.run");
  EXPECT_EQ(p.Record.AttachmentID.view()[0], 0x11);
  EXPECT_EQ(p.Effective.Capabilities[0], "exec.run");
}

}  // namespace
}  // namespace cspsupervisor
