#include "companion/csplocalaccess/policy.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "companion/csplocalaccess/testdata_testing.h"
#include "testkit/error_assert.h"

namespace csplocalaccess {
namespace {

Policy P(bool agent, std::string media) { return Policy{agent, std::move(media)}; }

TEST(Policy, ChecksFollowTheThreeValidShapes) {
  struct Case {
    Policy policy;
    bool valid, agent, viewVideo, interactiveVideo, input;
  };
  const Case cases[] = {
      {P(true, "none"), true, true, false, false, false},
      {P(false, "none"), false, false, false, false, false},
      {P(false, "view"), true, false, true, false, false},
      {P(true, "view"), true, true, true, false, false},
      {P(false, "interactive"), true, false, true, true, true},
      {P(true, "interactive"), true, true, true, true, true},
      {P(true, "Interactive"), false, false, false, false, false},
      {P(true, ""), false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.policy));
    EXPECT_EQ(c.policy.Valid(), c.valid);
    EXPECT_EQ(c.policy.AgentAllowed(), c.agent);
    EXPECT_EQ(c.policy.VideoAllowed(false), c.viewVideo);
    EXPECT_EQ(c.policy.VideoAllowed(true), c.interactiveVideo);
    EXPECT_EQ(c.policy.InputAllowed(), c.input);
    EXPECT_EQ(c.policy.FilesAllowed(), c.input);
    EXPECT_EQ(c.policy.ClipboardAllowed(), c.input);
  }
}

TEST(Policy, SessionAddsTheLabelFormButNotTheReceiptToValidity) {
  const struct {
    std::string label;
    bool valid;
  } cases[] = {{"ABCDE-23456", true},  {"ABCDE23456", false},   {"abcde-23456", false},
               {"ABCDE-23451", false}, {"ABCDE-234567", false}, {"ABCD--23456", false}};
  for (const auto& c : cases) {
    for (bool receipt : {false, true}) {
      const Session s{P(false, "view"), c.label, receipt};
      EXPECT_EQ(s.Valid(), c.valid) << c.label;
    }
  }
  EXPECT_FALSE((Session{P(false, "none"), "ABCDE-23456", false}.Valid()));
  EXPECT_EQ(SessionJSON(Session{P(true, "view"), "ABCDE-23456", true}),
            R"({"agent":true,"media":"view","connection_label":"ABCDE-23456"})");
}

TEST(Policy, HandoverMediaOnlyWidens) {
  struct Case {
    Policy existing;
    std::string media;
    std::optional<Policy> want;
  };
  const Case cases[] = {
      {P(true, "none"), "view", P(true, "view")},
      {P(true, "view"), "none", P(true, "view")},
      {P(false, "view"), "interactive", P(false, "interactive")},
      {P(false, "interactive"), "view", P(false, "interactive")},
      {P(true, "interactive"), "interactive", P(true, "interactive")},
      {P(false, "none"), "view", std::nullopt},
      {P(false, "view"), "full", std::nullopt},
      {P(false, "bogus"), "view", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = AddHandoverMedia(c.existing, c.media);
    if (c.want) {
      EXPECT_EQ(ASSERT_VALUE(got), *c.want);
    } else {
      EXPECT_RESULT_ERROR(got, ErrSessionPolicyUnavailable);
    }
  }
}

TEST(Policy, ConnectionLabelMatchesTheIndependentReference) {
  const auto vectors = testing::Vectors();
  for (int n = 0; n < 3; ++n) {
    const std::string prefix = "label." + std::to_string(n);
    ASSERT_TRUE(vectors.contains(prefix + ".digest"));
    const base::Bytes digest = base::FromHex(vectors.at(prefix + ".digest")).value();
    const std::string label = ASSERT_VALUE(ConnectionLabel(digest));
    EXPECT_EQ(label, vectors.at(prefix + ".label"));
    EXPECT_TRUE(ValidConnectionLabel(label));
    EXPECT_EQ(ASSERT_VALUE(ConnectionLabel(digest)), label);
  }
  EXPECT_RESULT_ERROR(ConnectionLabel(base::Bytes(32, 0)), ErrSessionPolicyUnavailable);
  EXPECT_RESULT_ERROR(ConnectionLabel(base::Bytes(31, 1)), ErrSessionPolicyUnavailable);
}

TEST(Policy, BoundReaderYieldsOnlyItsSessionOrAWidening) {
  const Session bound{P(false, "view"), "ABCDE-23456", true};
  struct Case {
    const char* name;
    base::Result<Session> next;
    bool accepted;
  };
  auto with = [&](auto change) {
    Session s = bound;
    change(s);
    return base::Result<Session>(s);
  };
  const Case cases[] = {
      {"same", bound, true},
      {"wider media", with([](Session& s) { s.Policy.Media = "interactive"; }), true},
      {"narrower media", with([](Session& s) { s.Policy = P(true, "none"); }), false},
      {"other label", with([](Session& s) { s.ConnectionLabel = "ZZZZZ-23456"; }), false},
      {"agent added", with([](Session& s) { s.Policy.Agent = true; }), false},
      {"receipt dropped", with([](Session& s) { s.ConnectionReceipt = false; }), false},
      {"invalid", with([](Session& s) { s.Policy.Media = "all"; }), false},
      {"error", base::Fail(base::Error::New("gone")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader = BoundReader(bound, [&] { return c.next; });
    auto got = reader();
    if (c.accepted) {
      EXPECT_EQ(ASSERT_VALUE(got), *c.next);
    } else {
      EXPECT_RESULT_ERROR(got, ErrSessionPolicyUnavailable);
    }
  }
  // Narrower media alone, the agent and everything else kept.
  const Session interactive{P(false, "interactive"), "ABCDE-23456", true};
  EXPECT_RESULT_ERROR(BoundReader(interactive, [&] { return base::Result<Session>(bound); })(),
                      ErrSessionPolicyUnavailable);
  EXPECT_EQ(ASSERT_VALUE(BoundReader(bound, nullptr)()), bound);
  EXPECT_RESULT_ERROR(BoundReader(Session{P(false, "none"), "ABCDE-23456", false}, nullptr)(),
                      ErrSessionPolicyUnavailable);
}

}  // namespace
}  // namespace csplocalaccess
