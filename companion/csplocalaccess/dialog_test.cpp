#include "companion/csplocalaccess/dialog.h"

#include <gtest/gtest.h>

#include <functional>

#include "companion/csplocalaccess/strict_json_internal.h"
#include "companion/csplocalaccess/testdata_testing.h"
#include "testkit/error_assert.h"

namespace csplocalaccess {
namespace {

using testing::ReadTestData;

Policy P(bool agent, std::string media) { return Policy{agent, std::move(media)}; }
base::WallTime At(std::int64_t ms) { return base::WallTime::FromUnixMillis(ms); }

constexpr const char* kID = "0123456789abcdef0123456789abcdef";

DialogRequest Request(std::string_view mode) {
  DialogRequest r;
  r.RequestID = kID;
  r.Mode = std::string(mode);
  r.Language = "en";
  r.ConnectionLabel = "ABCDE-23456";
  if (mode == kModeHandover) r.Existing = P(false, "view");
  if (mode == kModeContinuation) {
    r.Existing = P(true, "view");
    r.OtherConnections = 1;
  }
  if (mode == kModeAction) r.Action = ActionPrompt{"companion_system_info", "{}", false};
  if (mode == kModeMobileAI) {
    r.ComparisonCode = "ABCD2345";
    r.AccessExpiry = At(1767323045000);
    r.Platform = "linux";
    r.Lifecycle = "park";
  }
  return r;
}

DialogResponse Allow(std::optional<Policy> policy, bool receipt = false, std::string choice = "") {
  return DialogResponse{kID, true, std::move(policy), receipt, std::move(choice)};
}
DialogResponse Deny(std::string choice = "") {
  return DialogResponse{kID, false, std::nullopt, false, std::move(choice)};
}

TEST(DialogRequest, RulesOfTheRequest) {
  using Change = std::function<void(DialogRequest&)>;
  struct Case {
    const char* name;
    std::string_view mode;
    Change change;
    bool valid;
  };
  const Case cases[] = {
      {"new", kModeNew, [](DialogRequest&) {}, true},
      {"handover", kModeHandover, [](DialogRequest&) {}, true},
      {"continuation", kModeContinuation, [](DialogRequest&) {}, true},
      {"action", kModeAction, [](DialogRequest&) {}, true},
      {"mobile_ai", kModeMobileAI, [](DialogRequest&) {}, true},
      {"unknown mode", "later", [](DialogRequest&) {}, false},
      {"agent_unavailable in new", kModeNew, [](DialogRequest& r) { r.AgentUnavailable = true; },
       true},
      {"agent_unavailable in handover", kModeHandover,
       [](DialogRequest& r) { r.AgentUnavailable = true; }, false},
      {"maximum access 28800000 ms", kModeNew,
       [](DialogRequest& r) { r.MaximumAccessMs = 28800000; }, true},
      {"maximum access 28800001 ms", kModeNew,
       [](DialogRequest& r) { r.MaximumAccessMs = 28800001; }, false},
      {"negative maximum access", kModeNew, [](DialogRequest& r) { r.MaximumAccessMs = -1; },
       false},
      {"window of 24 h", kModeNew,
       [](DialogRequest& r) { r.DecisionWindow = DecisionWindow{0, 86400000000000}; }, true},
      {"window of 24 h + 1 ns", kModeNew,
       [](DialogRequest& r) { r.DecisionWindow = DecisionWindow{0, 86400000000001}; }, false},
      {"window of 0 ns", kModeNew,
       [](DialogRequest& r) { r.DecisionWindow = DecisionWindow{5, 0}; }, false},
      {"negative anchor", kModeNew,
       [](DialogRequest& r) { r.DecisionWindow = DecisionWindow{-1, 1}; }, false},
      {"32 other connections", kModeNew, [](DialogRequest& r) { r.OtherConnections = 32; }, true},
      {"33 other connections", kModeNew, [](DialogRequest& r) { r.OtherConnections = 33; }, false},
      {"-1 other connections", kModeNew, [](DialogRequest& r) { r.OtherConnections = -1; }, false},
      {"continuation alone", kModeContinuation, [](DialogRequest& r) { r.OtherConnections = 0; },
       false},
      {"continuation without agent", kModeContinuation,
       [](DialogRequest& r) { r.Existing = P(false, "view"); }, false},
      {"mobile_ai with others", kModeMobileAI, [](DialogRequest& r) { r.OtherConnections = 1; },
       false},
      {"upper-case request id", kModeNew,
       [](DialogRequest& r) { r.RequestID = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"short request id", kModeNew, [](DialogRequest& r) { r.RequestID.pop_back(); }, false},
      {"bad label", kModeNew, [](DialogRequest& r) { r.ConnectionLabel = "ABCDE-2345A1"; }, false},
      {"language fr", kModeNew, [](DialogRequest& r) { r.Language = "fr"; }, false},
      {"language de", kModeNew, [](DialogRequest& r) { r.Language = "de"; }, true},
      {"comparison code in new", kModeNew, [](DialogRequest& r) { r.ComparisonCode = "Blue 7-x"; },
       true},
      {"comparison code of 65", kModeNew,
       [](DialogRequest& r) { r.ComparisonCode = std::string(65, 'a'); }, false},
      {"comparison code with _", kModeNew, [](DialogRequest& r) { r.ComparisonCode = "a_b"; },
       false},
      {"comparison code in handover", kModeHandover,
       [](DialogRequest& r) { r.ComparisonCode = "AB"; }, false},
      {"mobile code with 1", kModeMobileAI, [](DialogRequest& r) { r.ComparisonCode = "ABCD2341"; },
       false},
      {"mobile code of 9", kModeMobileAI, [](DialogRequest& r) { r.ComparisonCode = "ABCD23456"; },
       false},
      {"mobile without access expiry", kModeMobileAI,
       [](DialogRequest& r) { r.AccessExpiry.reset(); }, false},
      {"mobile platform", kModeMobileAI, [](DialogRequest& r) { r.Platform = "ios"; }, false},
      {"mobile lifecycle", kModeMobileAI, [](DialogRequest& r) { r.Lifecycle = ""; }, false},
      {"platform in new", kModeNew, [](DialogRequest& r) { r.Platform = "linux"; }, false},
      {"invitation expiry in new", kModeNew,
       [](DialogRequest& r) { r.InvitationExpiry = At(946684800000); }, true},
      {"invitation expiry in 1999", kModeNew,
       [](DialogRequest& r) { r.InvitationExpiry = At(946684799999); }, false},
      {"invitation expiry in 10000", kModeNew,
       [](DialogRequest& r) { r.InvitationExpiry = At(253402300800000); }, false},
      {"zero invitation expiry", kModeNew,
       [](DialogRequest& r) { r.InvitationExpiry = base::WallTime(); }, false},
      {"invitation expiry in handover", kModeHandover,
       [](DialogRequest& r) { r.InvitationExpiry = At(1767323045000); }, false},
      {"invitation expiry in continuation", kModeContinuation,
       [](DialogRequest& r) { r.InvitationExpiry = At(1767323045000); }, false},
      {"invitation expiry in action", kModeAction,
       [](DialogRequest& r) { r.InvitationExpiry = At(1767323045000); }, false},
      {"invitation expiry in mobile_ai", kModeMobileAI,
       [](DialogRequest& r) { r.InvitationExpiry = At(1767323045000); }, false},
      {"comparison code in continuation", kModeContinuation,
       [](DialogRequest& r) { r.ComparisonCode = "AB"; }, false},
      {"comparison code in action", kModeAction, [](DialogRequest& r) { r.ComparisonCode = "AB"; },
       false},
      {"access expiry in 10000", kModeNew,
       [](DialogRequest& r) { r.AccessExpiry = At(253402300800000); }, false},
      {"lifecycle in continuation", kModeContinuation,
       [](DialogRequest& r) { r.Lifecycle = "end"; }, false},
      {"existing in action", kModeAction, [](DialogRequest& r) { r.Existing = P(false, "view"); },
       false},
      {"existing in mobile_ai", kModeMobileAI,
       [](DialogRequest& r) { r.Existing = P(true, "none"); }, false},
      {"action in handover", kModeHandover,
       [](DialogRequest& r) { r.Action = ActionPrompt{"companion_system_info", "{}", false}; },
       false},
      {"action in mobile_ai", kModeMobileAI,
       [](DialogRequest& r) { r.Action = ActionPrompt{"companion_system_info", "{}", false}; },
       false},
      {"handover without existing", kModeHandover, [](DialogRequest& r) { r.Existing.reset(); },
       false},
      {"existing in new", kModeNew, [](DialogRequest& r) { r.Existing = P(false, "view"); }, false},
      {"invalid existing", kModeHandover, [](DialogRequest& r) { r.Existing = P(false, "none"); },
       false},
      {"action in new", kModeNew,
       [](DialogRequest& r) { r.Action = ActionPrompt{"companion_system_info", "{}", false}; },
       false},
      {"unknown operation", kModeAction,
       [](DialogRequest& r) { r.Action->Operation = "companion_nothing"; }, false},
      {"arguments against the schema", kModeAction,
       [](DialogRequest& r) { r.Action->Arguments = R"({"x":1})"; }, false},
      {"no arguments", kModeAction, [](DialogRequest& r) { r.Action->Arguments.clear(); }, false},
      {"arguments over 1 MiB", kModeAction,
       [](DialogRequest& r) {
         r.Action->Operation = "companion_exec_run";
         r.Action->Arguments = R"({"mode":"shell","command":")" + std::string(1048576, 'a') + "\"}";
       },
       false},
      {"privilege not individual", kModeAction,
       [](DialogRequest& r) { r.Action->Operation = "companion_privilege_status"; }, false},
      {"privilege individual", kModeAction,
       [](DialogRequest& r) {
         r.Action->Operation = "companion_privilege_status";
         r.Action->Individual = true;
       },
       true},
      {"invalid card", kModeNew, [](DialogRequest& r) { r.Card = PresentationCard{}; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRequest r = Request(c.mode);
    c.change(r);
    if (c.valid) {
      EXPECT_FALSE(r.Validate());
    } else {
      EXPECT_ERROR(r.Validate(), ErrDialogDataRejected);
    }
  }
}

TEST(DialogRequest, RulesOfTheResponse) {
  using Change = std::function<void(DialogRequest&)>;
  struct Case {
    const char* name;
    std::string_view mode;
    Change change;
    DialogResponse response;
    bool valid;
  };
  const Change same = [](DialogRequest&) {};
  const Change unavailable = [](DialogRequest& r) { r.AgentUnavailable = true; };
  const Change individual = [](DialogRequest& r) { r.Action->Individual = true; };
  const Case cases[] = {
      {"new: view without agent", kModeNew, same, Allow(P(false, "view")), true},
      {"new: view with agent", kModeNew, same, Allow(P(true, "view")), false},
      {"new: agent only with receipt", kModeNew, same, Allow(P(true, "none"), true), true},
      {"new: interactive without agent", kModeNew, same, Allow(P(false, "interactive")), true},
      {"new: interactive with agent and receipt", kModeNew, same,
       Allow(P(true, "interactive"), true), true},
      {"new: agent when unavailable", kModeNew, unavailable, Allow(P(true, "interactive")), false},
      {"new: no agent when unavailable", kModeNew, unavailable, Allow(P(false, "interactive")),
       true},
      {"new: allowed without policy", kModeNew, same, Allow(std::nullopt), false},
      {"new: invalid policy", kModeNew, same, Allow(P(false, "none")), false},
      {"new: denied", kModeNew, same, Deny(), true},
      {"new: denied with policy", kModeNew, same,
       DialogResponse{kID, false, P(false, "view"), false, ""}, false},
      {"new: denied with receipt", kModeNew, same,
       DialogResponse{kID, false, std::nullopt, true, ""}, false},
      {"new: choice", kModeNew, same, Allow(P(false, "view"), false, "ONCE"), false},
      {"new: other id", kModeNew, same,
       DialogResponse{std::string(32, '0'), false, std::nullopt, false, ""}, false},
      {"handover: keeps media", kModeHandover, same, Allow(P(false, "view")), true},
      {"handover: widens", kModeHandover, same, Allow(P(false, "interactive")), true},
      {"handover: lowers media", kModeHandover,
       [](DialogRequest& r) { r.Existing = P(true, "interactive"); }, Allow(P(true, "view")),
       false},
      {"handover: changes agent", kModeHandover, same, Allow(P(true, "view")), false},
      {"handover: receipt", kModeHandover, same, Allow(P(false, "view"), true), false},
      {"continuation: same", kModeContinuation, same, Allow(P(true, "view")), true},
      {"continuation: wider", kModeContinuation, same, Allow(P(true, "interactive")), false},
      {"mobile_ai: agent only", kModeMobileAI, same, Allow(P(true, "none")), true},
      {"mobile_ai: view", kModeMobileAI, same, Allow(P(false, "view")), false},
      {"mobile_ai: receipt", kModeMobileAI, same, Allow(P(true, "none"), true), false},
      {"action: once", kModeAction, same, Allow(std::nullopt, false, "ONCE"), true},
      {"action: deny", kModeAction, same, Deny("DENY"), true},
      {"action: allow with DENY", kModeAction, same, Allow(std::nullopt, false, "DENY"), false},
      {"action: refuse with ONCE", kModeAction, same, Deny("ONCE"), false},
      {"action: refuse without choice", kModeAction, same, Deny(), false},
      {"action: same function", kModeAction, same, Allow(std::nullopt, false, "SAME_FUNCTION"),
       true},
      {"action: all actions", kModeAction, same, Allow(std::nullopt, false, "ALL_ACTIONS"), true},
      {"action: individual same function", kModeAction, individual,
       Allow(std::nullopt, false, "SAME_FUNCTION"), false},
      {"action: individual all actions", kModeAction, individual,
       Allow(std::nullopt, false, "ALL_ACTIONS"), false},
      {"action: individual once", kModeAction, individual, Allow(std::nullopt, false, "ONCE"),
       true},
      {"action: other choice", kModeAction, same, Allow(std::nullopt, false, "ALWAYS"), false},
      {"action: policy", kModeAction, same, Allow(P(false, "view"), false, "ONCE"), false},
      {"action: receipt", kModeAction, same, Allow(std::nullopt, true, "ONCE"), false},
      {"invalid request", kModeHandover, [](DialogRequest& r) { r.AgentUnavailable = true; },
       Allow(P(false, "view")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DialogRequest r = Request(c.mode);
    c.change(r);
    if (c.valid) {
      EXPECT_FALSE(r.ValidateResponse(c.response));
      EXPECT_EQ(ASSERT_VALUE(DecodeDialogResponse(EncodeDialogResponse(c.response), r)),
                c.response);
    } else {
      EXPECT_ERROR(r.ValidateResponse(c.response), ErrDialogDataRejected);
      EXPECT_RESULT_ERROR(DecodeDialogResponse(EncodeDialogResponse(c.response), r),
                          ErrDialogDataRejected);
    }
  }
}

TEST(DialogRequest, DefaultPolicyByMode) {
  DialogRequest unavailable = Request(kModeNew);
  unavailable.AgentUnavailable = true;
  EXPECT_EQ(ASSERT_VALUE(Request(kModeNew).DefaultPolicy()), P(true, "interactive"));
  EXPECT_EQ(ASSERT_VALUE(unavailable.DefaultPolicy()), P(false, "interactive"));
  EXPECT_EQ(ASSERT_VALUE(Request(kModeHandover).DefaultPolicy()), P(false, "view"));
  EXPECT_EQ(ASSERT_VALUE(Request(kModeContinuation).DefaultPolicy()), P(true, "view"));
  EXPECT_EQ(ASSERT_VALUE(Request(kModeMobileAI).DefaultPolicy()), P(true, "none"));
  EXPECT_RESULT_ERROR(Request(kModeAction).DefaultPolicy(), ErrDialogDataRejected);
  EXPECT_RESULT_ERROR(Request("later").DefaultPolicy(), ErrDialogDataRejected);
}

TEST(DialogRequest, EncodingMatchesTheIndependentReferenceAndReadsBack) {
  DialogRequest r = Request(kModeAction);
  r.AccessExpiry = At(1770091506700);  // 2026-02-03T04:05:06.7Z
  r.MaximumAccessMs = 28800000;
  r.DecisionWindow = DecisionWindow{5000000000, 60000000000};
  r.OtherConnections = 2;
  r.Action =
      ActionPrompt{"companion_exec_run",
                   "{ \"mode\" : \"shell\",\n  \"command\": \"echo <a> & b \xE2\x80\xA8\" }", true};
  PresentationCard card;
  card.Name = "Ada <Admin> & Co\xC3\xA9";
  card.Company = "Quorvel GmbH";
  card.ContactEmail = "ada@example.test";
  card.Phone = "+49 30 1234";
  card.EmailConfirmed = true;
  card.IssuedAt = At(1767323045123);
  card.ValidUntil = At(1767927845000);
  card.AvatarPNG = ReadTestData("avatar_8x8.png");
  card.CompanyLogoPNG = ReadTestData("logo_128x128.png");
  card.IdentityVerifiedAt = At(1767225599000);
  r.Card = card;
  ASSERT_FALSE(r.Validate());
  const std::string encoded = EncodeDialogRequest(r);
  EXPECT_EQ(encoded, testing::Vectors().at("request.json"));
  DialogRequest back = ASSERT_VALUE(DecodeDialogRequest(encoded));
  EXPECT_EQ(back.Action->Arguments,
            R"({"mode":"shell","command":"echo \u003ca\u003e \u0026 b \u2028"})");
  back.Action = r.Action;
  EXPECT_EQ(back, r);
  EXPECT_EQ(EncodeDialogRequest(Request(kModeNew)),
            R"({"request_id":"0123456789abcdef0123456789abcdef","mode":"new","language":"en",)"
            R"("connection_label":"ABCDE-23456","other_connections":0})");
}

TEST(DialogRequest, StrictReading) {
  const std::string head = R"({"request_id":"0123456789abcdef0123456789abcdef","allow":true,)";
  const DialogRequest request = Request(kModeNew);
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"plain", head + R"("policy":{"agent":false,"media":"view"}})", true},
      {"white space around",
       " \n" + head + R"("policy":{"agent":false,"media":"view"}}  )" + "\t\r\n", true},
      {"names in other case",
       R"({"REQUEST_ID":"0123456789abcdef0123456789abcdef","Allow":true,"policy":{"Agent":false,"MEDIA":"view"}})",
       true},
      {"null receipt",
       head + R"("policy":{"agent":false,"media":"view"},"connection_receipt":null})", true},
      {"agent twice", head + R"("policy":{"agent":false,"agent":false,"media":"view"}})", false},
      {"escaped agent beside agent",
       head + R"("policy":{"a\u0067ent":false,"agent":false,"media":"view"}})", false},
      {"agent beside Agent", head + R"("policy":{"Agent":false,"agent":false,"media":"view"}})",
       false},
      {"unknown member", head + R"("policy":{"agent":false,"media":"view"},"note":1})", false},
      {"trailing bytes", head + R"("policy":{"agent":false,"media":"view"}}x)", false},
      {"second value", head + R"("policy":{"agent":false,"media":"view"}}{})", false},
      {"empty", "", false},
      {"white space only", " ", false},
      {"array", "[]", false},
      {"syntax", head + R"("policy":{"agent":false,"media":"view"},})", false},
      {"wrong type", head + R"("policy":{"agent":"false","media":"view"}})", false},
      {"over the bound",
       head + R"("policy":{"agent":false,"media":"view"}})" + std::string(2097152, ' '), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeDialogResponse(c.text, request);
    if (c.accepted) {
      EXPECT_EQ(ASSERT_VALUE(got), Allow(P(false, "view")));
    } else {
      EXPECT_RESULT_ERROR(got, ErrDialogDataRejected);
    }
  }
  // Depth: the top-level object is at depth 0, so "a":[[...[1]...]] with n
  // arrays puts the 1 at depth n + 1, in any member, raw ones included.
  const auto nested = [](int depth) {
    std::string value = "1";
    for (int d = 1; d < depth; ++d) value = "[" + value + "]";
    return "{\"a\":" + value + "}";
  };
  std::map<std::string, cspwire::JSONRaw> members;
  EXPECT_TRUE(internal::ReadDialogObject(nested(8), members));
  EXPECT_FALSE(internal::ReadDialogObject(nested(9), members));
  EXPECT_TRUE(internal::ReadDialogObject("{\"a\":[[[[[[[[]]]]]]]]}", members));  // empty at depth 8
  EXPECT_FALSE(internal::ReadDialogObject("{\"a\":[[[[[[[[{}]]]]]]]]}", members));
  EXPECT_TRUE(internal::ReadDialogObject("{\"a\":\"[[[[[[[[[[\"}", members));  // in a string
  EXPECT_FALSE(internal::ReadDialogObject("{\"a\":{\"b\":1,\"\\u0062\":2}}", members));
  // Through the request's raw action arguments: depth 9 is refused before
  // the arguments' own schema is consulted.
  const std::string deepAction =
      std::string(
          R"({"request_id":"0123456789abcdef0123456789abcdef","mode":"action","language":"en",)") +
      R"("connection_label":"ABCDE-23456","other_connections":0,"action":{"operation":"companion_exec_run",)" +
      R"("arguments":{"mode":"argv","command":[[[[[[["x"]]]]]]]},"individual":true}})";
  EXPECT_FALSE(internal::WithinDialogDepth(deepAction));
  EXPECT_RESULT_ERROR(DecodeDialogRequest(deepAction), ErrDialogDataRejected);
  // A request that repeats a member (also through an escape) or has an unknown one.
  const std::string newRequest = EncodeDialogRequest(request);
  EXPECT_EQ(ASSERT_VALUE(DecodeDialogRequest(newRequest)), request);
  EXPECT_RESULT_ERROR(
      DecodeDialogRequest(newRequest.substr(0, newRequest.size() - 1) + R"(,"mod\u0065":"new"})"),
      ErrDialogDataRejected);
  EXPECT_RESULT_ERROR(
      DecodeDialogRequest(newRequest.substr(0, newRequest.size() - 1) + R"(,"extra":true})"),
      ErrDialogDataRejected);
  EXPECT_RESULT_ERROR(DecodeDialogRequest(R"({"invitation_expiry":"2026-01-02T03:04:05"})"),
                      ErrDialogDataRejected);
}

}  // namespace
}  // namespace csplocalaccess
