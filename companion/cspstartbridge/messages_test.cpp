#include "companion/cspstartbridge/messages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "base/bytes.h"
#include "base/encoding.h"
#include "companion/cspstartapi/service_testing.h"
#include "testkit/error_assert.h"
#include "testkit/scripted_phone.h"

namespace cspstartbridge {
namespace {

const std::string kRef = "op_" + base::EncodeBase64url(std::vector<std::uint8_t>(16, 0x31));
const std::string kNonce = base::EncodeBase64url(std::vector<std::uint8_t>(32, 0x07));

Options Example() {
  Options o;
  o.TargetOS = "windows";
  o.OCRLayoutDetection = true;
  o.ArtifactSource = "automatic";
  o.ReturnProfile = "automatic";
  o.AuthorizationMode = "bounded";
  o.Capabilities = {"operation.observe"};
  o.LifetimeSeconds = 3600;
  return o;
}

TEST(EffectiveDigest, MatchesTheIndependentComputation) {
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspstartbridge/testdata/effective_options_digest.txt");
  std::string label, wantInput, label2, wantDigest;
  in >> label >> wantInput >> label2 >> wantDigest;
  ASSERT_EQ(wantInput.size(), 2u * 119);
  EXPECT_EQ(base::ToHex(base::AsBytes(effectiveOptionsDigestInput(Example()))), wantInput);
  EXPECT_EQ(effectiveOptionsDigest(Example()), wantDigest);
}

TEST(Options, RulesAnswerTheirText) {
  const std::vector<std::tuple<const char*, std::function<void(Options&)>, base::Error>> cases = {
      {"valid", [](Options&) {}, base::Error()},
      {"until_revoked with 0",
       [](Options& o) {
         o.AuthorizationMode = "until_revoked";
         o.LifetimeSeconds = 0;
       },
       base::Error()},
      {"bounded 28800", [](Options& o) { o.LifetimeSeconds = 28800; }, base::Error()},
      {"bounded 0", [](Options& o) { o.LifetimeSeconds = 0; }, ErrOptions},
      {"bounded 28801", [](Options& o) { o.LifetimeSeconds = 28801; }, ErrOptions},
      {"until_revoked 1",
       [](Options& o) {
         o.AuthorizationMode = "until_revoked";
         o.LifetimeSeconds = 1;
       },
       ErrOptions},
      {"unknown mode", [](Options& o) { o.AuthorizationMode = "forever"; }, ErrOptions},
      {"unknown os", [](Options& o) { o.TargetOS = "Windows"; }, ErrOptions},
      {"unknown source", [](Options& o) { o.ArtifactSource = "cloud"; }, ErrOptions},
      {"unknown return", [](Options& o) { o.ReturnProfile = "lan"; }, ErrOptions},
      {"network 128", [](Options& o) { o.TargetNetwork = std::string(128, 'n'); }, base::Error()},
      {"network 129", [](Options& o) { o.TargetNetwork = std::string(129, 'n'); }, ErrOptions},
      {"no capabilities", [](Options& o) { o.Capabilities.clear(); }, ErrOptions},
      {"65 capabilities",
       [](Options& o) {
         o.Capabilities.clear();
         for (char c = 0; c < 65; ++c)
           o.Capabilities.push_back(std::string("c") + std::to_string(100 + c));
       },
       ErrOptions},
      {"descending", [](Options& o) { o.Capabilities = {"b", "a"}; }, ErrOptions},
      {"repeated", [](Options& o) { o.Capabilities = {"a", "a"}; }, ErrCapabilities},
      {"empty entry", [](Options& o) { o.Capabilities = {"", "a"}; }, ErrCapabilities},
      {"entry of 65", [](Options& o) { o.Capabilities = {std::string(65, 'x')}; }, ErrCapabilities},
  };
  for (const auto& [name, change, want] : cases) {
    Options o = Example();
    change(o);
    base::Error got = validateOptions(o);
    if (!want) {
      EXPECT_FALSE(got) << name << ": " << got;
    } else {
      EXPECT_ERROR(got, want) << name << ": " << got;
    }
  }
}

TEST(Digest, OnlyTheCanonicalTextOf32Bytes) {
  EXPECT_TRUE(validDigest(kNonce));
  std::string stray = kNonce;
  stray.back() = 'B';  // the last character's two spare bits set
  const std::vector<std::string> bad = {kNonce + "=", kNonce.substr(0, 42), stray,
                                        kNonce.substr(0, 42) + "+", ""};
  for (const auto& t : bad) EXPECT_FALSE(validDigest(t)) << t;
}

cspstartapi::LocalPrompt Local() {
  cspstartapi::LocalPrompt p;
  p.OperationRef = kRef;
  p.AgentPublicID = "123 456 789";
  p.AgentDisplayName = "Agent One";
  p.Fingerprint = std::string(52, 'A');
  p.Profile = "maintenance";
  p.Requested = cspstartapi::testing_util::StartOptions();
  std::sort(p.Requested.Capabilities->begin(), p.Requested.Capabilities->end());
  p.GrantVersion = 7;
  p.ExpiresAt = base::WallTime::FromUnixMillis(1700000300000);
  return p;
}

TEST(Prompt, WrittenInItsFixedOrder) {
  const Prompt m = ASSERT_VALUE(promptFor(kNonce, Local()));
  const std::string text = ASSERT_VALUE(encode(m));
  EXPECT_EQ(text,
            "{\"version\":1,\"type\":\"external_companion_start_prompt\",\"operation_ref\":\"" +
                kRef + "\",\"attempt_nonce\":\"" + kNonce +
                "\",\"requester\":{\"public_id\":\"123 456 789\",\"display_name\":\"Agent One\","
                "\"fingerprint\":\"" +
                std::string(52, 'A') +
                "\",\"profile\":\"maintenance\"},\"requested\":{\"target_os\":\"linux\","
                "\"console_start\":true,\"ocr_layout_detection\":false,\"artifact_source\":\"lan\","
                "\"return_profile\":\"direct_lan\",\"target_network\":\"office\","
                "\"internet_sharing\":false,\"authorization_mode\":\"bounded\","
                "\"capabilities\":[\"exec.run\",\"fs.read\"],\"lifetime_seconds\":3600,"
                "\"keep_mobile_connected\":true},\"grant_version\":7,"
                "\"expires_at_unix_ms\":1700000300000}");
}

TEST(Prompt, RefusedInputs) {
  const std::vector<
      std::tuple<const char*, std::function<void(cspstartapi::LocalPrompt&)>, base::Error>>
      cases = {
          {"bad ref", [](auto& p) { p.OperationRef = "op_short"; }, ErrPrompt},
          {"public id 33", [](auto& p) { p.AgentPublicID = std::string(33, '1'); }, ErrPrompt},
          {"no name", [](auto& p) { p.AgentDisplayName.clear(); }, ErrPrompt},
          {"profile 65", [](auto& p) { p.Profile = std::string(65, 'p'); }, ErrPrompt},
          {"grant 0", [](auto& p) { p.GrantVersion = 0; }, ErrPrompt},
          {"zero expiry", [](auto& p) { p.ExpiresAt = base::WallTime(); }, ErrPrompt},
          {"epoch expiry", [](auto& p) { p.ExpiresAt = base::WallTime::FromUnixMillis(0); },
           ErrPrompt},
          {"internet sharing", [](auto& p) { p.Requested.InternetSharing = true; },
           ErrPromptOptions},
          {"bad options", [](auto& p) { p.Requested.TargetOS = "dos"; }, ErrPromptOptions},
      };
  for (const auto& [name, change, want] : cases) {
    auto p = Local();
    change(p);
    EXPECT_RESULT_ERROR(promptFor(kNonce, p), want) << name;
  }
  EXPECT_RESULT_ERROR(promptFor(kNonce + "=", Local()), ErrPrompt);
}

// A decision's JSON with `effective` and its digest, each replaceable.
std::string DecisionJSON(std::string_view outcome, std::string_view extra,
                         std::string_view effective = {}, std::string_view digest = {}) {
  std::string s =
      "{\"version\":1,\"type\":\"external_companion_start_decision\",\"operation_ref\":\"" + kRef +
      "\",\"attempt_nonce\":\"" + kNonce + "\",\"outcome\":\"" + std::string(outcome) + "\"";
  if (!effective.empty()) s += ",\"effective\":" + std::string(effective);
  if (!digest.empty()) s += ",\"effective_digest\":\"" + std::string(digest) + "\"";
  return s + std::string(extra) + "}";
}

TEST(Decision, ApprovalCarriesCheckedOptions) {
  const std::string eff = encodeOptions(Example());
  const Decision d = ASSERT_VALUE(
      decodeDecision(DecisionJSON("approved", "", eff, effectiveOptionsDigest(Example()))));
  EXPECT_EQ(d.EffectiveOptions, Example());
  // Member order of "effective" does not change the digest.
  const std::string reordered =
      "{\"keep_mobile_connected\":false,\"lifetime_seconds\":3600,\"capabilities\":[\"operation."
      "observe\"],"
      "\"authorization_mode\":\"bounded\",\"internet_sharing\":false,\"target_network\":\"\","
      "\"return_profile\":\"automatic\",\"artifact_source\":\"automatic\",\"ocr_layout_detection\":"
      "true,"
      "\"console_start\":false,\"target_os\":\"windows\"}";
  EXPECT_TRUE(
      decodeDecision(DecisionJSON("approved", "", reordered, effectiveOptionsDigest(Example()))));
}

TEST(Decision, RefusalsAndTheirTexts) {
  const std::string digest = effectiveOptionsDigest(Example());
  const std::string eff = encodeOptions(Example());
  Options longer = Example();
  longer.LifetimeSeconds = 3601;
  Options ba = Example();
  ba.Capabilities = {"b", "a"};
  Options aa = Example();
  aa.Capabilities = {"a", "a"};
  std::string effUpper = eff;
  effUpper.replace(effUpper.find("target_os"), 9, "Target_os");
  const std::vector<std::tuple<const char*, std::string, base::Error>> cases = {
      {"unknown member", DecisionJSON("denied", ",\"note\":\"x\""), cspwire::ErrJSONObjectRequired},
      {"name in other case", DecisionJSON("denied", ",\"Code\":\"X\""),
       cspwire::ErrJSONObjectRequired},
      // Ambiguous text is not JSON we read at all.
      {"duplicate", DecisionJSON("denied", ",\"outcome\":\"denied\""), ErrBoundedJSON},
      {"second value", DecisionJSON("denied", "") + " {}", ErrTrailingJSON},
      {"too long", DecisionJSON("denied", "") + std::string(65537, ' '), ErrBoundedJSON},
      {"not JSON", "{\"version\":", ErrBoundedJSON},
      {"empty", "", ErrBoundedJSON},
      {"version 2", DecisionJSON("denied", "").replace(11, 1, "2"), ErrDecision},
      {"code of 129", DecisionJSON("denied", ",\"code\":\"" + std::string(129, 'C') + "\""),
       ErrDecision},
      {"denied with digest", DecisionJSON("denied", "", "", digest), ErrTerminalDecision},
      {"cancelled with options", DecisionJSON("cancelled", "", eff), ErrTerminalDecision},
      {"approved with code", DecisionJSON("approved", ",\"code\":\"X\"", eff, digest),
       ErrApprovedDecision},
      {"approved without options", DecisionJSON("approved", "", "", digest), ErrApprovedDecision},
      {"approved b,a", DecisionJSON("approved", "", encodeOptions(ba), effectiveOptionsDigest(ba)),
       ErrApprovedDecision},
      {"approved a,a", DecisionJSON("approved", "", encodeOptions(aa), effectiveOptionsDigest(aa)),
       ErrApprovedDecision},
      {"options name in other case", DecisionJSON("approved", "", effUpper, digest),
       ErrApprovedDecision},
      {"digest of other lifetime",
       DecisionJSON("approved", "", eff, effectiveOptionsDigest(longer)), ErrEffectiveDigest},
      {"unknown outcome", DecisionJSON("maybe", ""), ErrDecisionOutcome},
  };
  for (const auto& [name, text, want] : cases) {
    auto d = decodeDecision(text);
    EXPECT_RESULT_ERROR(d, want) << name << ": " << testkit::ErrorOf(d);
  }
}

TEST(CommitResult, CodeMatchesAcceptance) {
  const std::string digest = effectiveOptionsDigest(Example());
  auto json = [&](std::string_view tail) {
    return "{\"version\":1,\"type\":\"external_companion_start_commit_result\",\"operation_ref\":"
           "\"" +
           kRef + "\",\"attempt_nonce\":\"" + kNonce + "\",\"effective_digest\":\"" + digest +
           "\"" + std::string(tail) + "}";
  };
  EXPECT_TRUE(decodeCommitResult(json(",\"accepted\":true")));
  EXPECT_TRUE(decodeCommitResult(json(",\"accepted\":false,\"code\":\"NO\"")));
  EXPECT_RESULT_ERROR(decodeCommitResult(json(",\"accepted\":true,\"code\":\"NO\"")),
                      ErrCommitResult);
  EXPECT_RESULT_ERROR(decodeCommitResult(json(",\"accepted\":false")), ErrCommitResult);
  EXPECT_RESULT_ERROR(decodeCommitResult(json(",\"Accepted\":true")),
                      cspwire::ErrJSONObjectRequired);
}

TEST(Conversions, NativeOptionsSortCapabilities) {
  Options w = Example();
  w.Capabilities = {"z", "a"};
  EXPECT_EQ(nativeOptions(w).Capabilities, (std::vector<std::string>{"a", "z"}));
  EXPECT_EQ(wireOptions(nativeOptions(Example())), Example());
}

TEST(ScriptedPhoneHelpers, ProduceDecisionsTheReaderAccepts) {
  const std::string prompt = encode(*promptFor(kNonce, Local())).value_or("");
  const Decision d =
      ASSERT_VALUE(decodeDecision(testkit::ScriptedPhone::Approve(prompt, Example())));
  EXPECT_EQ(d.AttemptNonce, kNonce);
  EXPECT_TRUE(decodeDecision(testkit::ScriptedPhone::Decide(prompt, "denied", "NOPE")));
}

}  // namespace
}  // namespace cspstartbridge
