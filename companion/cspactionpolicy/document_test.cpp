#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "companion/agentapi/registry.h"
#include "companion/cspactionpolicy/policy.h"
#include "testkit/error_assert.h"

namespace cspactionpolicy {
namespace {

base::Result<Snapshot> DecodeText(const std::string& text) {
  return Decode(base::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string Quoted(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ",";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

// A document with every member; `tail` goes in front of the closing brace.
std::string Document(const std::string& operations = R"(["companion_exec_run","session_status"])",
                     const std::string& functions = R"(["companion_exec_run"])",
                     const std::string& remainingMS = "60000",
                     const std::string& remainingActions = "10", const std::string& tail = "") {
  return R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"CONFIRM_ACTIONS",)"
         R"("operations":)" +
         operations + R"(,"functions":)" + functions + R"(,"all_actions":false,"remaining_ms":)" +
         remainingMS + R"(,"remaining_actions":)" + remainingActions + tail + "}";
}

TEST(DecodeTest, AcceptsAWellFormedDocument) {
  auto snapshot = DecodeText(Document());
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->Semantics, kSemantics);
  EXPECT_EQ(snapshot->Mode, kConfirmActions);
  EXPECT_EQ(snapshot->Operations,
            (std::vector<std::string>{"companion_exec_run", "session_status"}));
  EXPECT_EQ(snapshot->Functions, (std::vector<std::string>{"companion_exec_run"}));
  EXPECT_FALSE(snapshot->AllActions);
  EXPECT_EQ(snapshot->RemainingMS, 60000);
  EXPECT_EQ(snapshot->RemainingActions, 10);
}

TEST(DecodeTest, AcceptsTheBoundsAndOptionalMembersAbsent) {
  const std::string minimal =
      R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"FULL_ACCESS",)"
      R"("operations":["session_status"],"remaining_ms":28800000,"remaining_actions":10000})";
  auto snapshot = DecodeText(minimal);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_TRUE(snapshot->Functions.empty());
  EXPECT_FALSE(snapshot->AllActions);
  EXPECT_EQ(snapshot->RemainingMS, 28'800'000);
  EXPECT_EQ(snapshot->RemainingActions, 10'000);

  // Exactly 65,536 bytes (white space after the object) is still a document.
  std::string padded = minimal + std::string(kMaxDocumentBytes - minimal.size(), ' ');
  ASSERT_EQ(padded.size(), kMaxDocumentBytes);
  EXPECT_TRUE(DecodeText(padded));
}

TEST(DecodeTest, AcceptsAllTheRegistrysOperations) {
  auto registry = agentapi::Load();
  ASSERT_TRUE(registry) << registry.error();
  std::vector<std::string> names;
  for (const auto& op : registry->Operations) names.push_back(op.Name);
  std::sort(names.begin(), names.end());
  auto snapshot = DecodeText(Document(Quoted(names), Quoted(names)));
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->Operations.size(), registry->Operations.size());
}

TEST(DecodeTest, RefusesEachMalformedDocument) {
  std::vector<std::string> many;
  for (int i = 0; i < 1025; ++i) many.push_back("op_" + std::to_string(10000 + i));
  const std::string valid = Document();
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"longer than 65536 bytes", valid + std::string(kMaxDocumentBytes + 1 - valid.size(), ' ')},
      {"not an object", R"(["session_status"])"},
      {"remaining_ms 28,800,001", Document(R"(["session_status"])", "[]", "28800001")},
      {"remaining_ms 0", Document(R"(["session_status"])", "[]", "0")},
      {"remaining_ms fraction", Document(R"(["session_status"])", "[]", "1.5")},
      {"remaining_ms exponent", Document(R"(["session_status"])", "[]", "1e3")},
      {"remaining_ms string", Document(R"(["session_status"])", "[]", R"("100")")},
      {"remaining_actions 10,001", Document(R"(["session_status"])", "[]", "100", "10001")},
      {"remaining_actions 0", Document(R"(["session_status"])", "[]", "100", "0")},
      {"remaining_actions negative", Document(R"(["session_status"])", "[]", "100", "-1")},
      {"1,025 operations", Document(Quoted(many), "[]")},
      {"no operations", Document("[]", "[]")},
      {"operations absent",
       R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"FULL_ACCESS",)"
       R"("remaining_ms":100,"remaining_actions":1})"},
      {"operations out of order", Document(R"(["session_status","companion_exec_run"])", "[]")},
      {"operation repeated", Document(R"(["session_status","session_status"])", "[]")},
      {"operation not in the registry", Document(R"(["no_such_operation"])", "[]")},
      {"function not among the operations",
       Document(R"(["session_status"])", R"(["companion_exec_run"])")},
      {"functions out of order", Document(R"(["companion_exec_run","session_status"])",
                                          R"(["session_status","companion_exec_run"])")},
      {"more functions than operations",
       Document(R"(["session_status"])", R"(["session_status","session_status"])")},
      {"wrong semantics",
       R"({"semantics":"telvora-maintenance-action-policy-v2","mode":"FULL_ACCESS",)"
       R"("operations":["session_status"],"remaining_ms":100,"remaining_actions":1})"},
      {"unknown mode",
       R"({"semantics":"telvora-maintenance-action-policy-v1","mode":"full_access",)"
       R"("operations":["session_status"],"remaining_ms":100,"remaining_actions":1})"},
      {"repeated member name",
       Document(R"(["session_status"])", "[]", "100", "1", R"(,"mode":"FULL_ACCESS")")},
      {"unknown member", Document(R"(["session_status"])", "[]", "100", "1", R"(,"extra":1)")},
      {"member name in other letter case",
       R"({"semantics":"telvora-maintenance-action-policy-v1","Mode":"FULL_ACCESS",)"
       R"("operations":["session_status"],"remaining_ms":100,"remaining_actions":1})"},
      {"all_actions not a boolean",
       Document(R"(["session_status"])", "[]", "100", "1", R"(,"all_actions":1)")},
      {"a second value after the object", valid + "{}"},
      {"other data after the closing brace", valid + "x"},
      {"unclosed object", valid.substr(0, valid.size() - 1)},
      {"trailing comma", Document(R"(["session_status"])", "[]", "100", "1", ",")},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(DecodeText(c.text)), ErrContinuationUnavailable))
        << c.name;
  }
}

TEST(DecodeTest, ValidateChecksADocumentBuiltInMemory) {
  Snapshot snapshot;
  snapshot.Semantics = std::string(kSemantics);
  snapshot.Mode = std::string(kSupervised);
  snapshot.Operations = {"session_status"};
  snapshot.RemainingMS = 1;
  snapshot.RemainingActions = 1;
  EXPECT_FALSE(snapshot.validate());
  snapshot.Functions = {"session_status", "session_status"};
  EXPECT_TRUE(testkit::IsError(snapshot.validate(), ErrContinuationUnavailable));
}

agentapi::Operation Op(std::string effect, std::string safety, std::string name = "op",
                       std::string capability = "cap") {
  agentapi::Operation op;
  op.Name = std::move(name);
  op.Capability = std::move(capability);
  op.Effect = std::move(effect);
  op.Safety = std::move(safety);
  return op;
}

TEST(EvaluateTest, DecisionTable) {
  const agentapi::Operation physical = Op("physical_input", "physical");
  const agentapi::Operation armed = Op("state_change", "physical_arm");
  const agentapi::Operation physicalConsent = Op("physical_input", "local_consent");
  const agentapi::Operation consent = Op("state_change", "local_consent");
  const agentapi::Operation other = Op("process", "command");
  const Facts plain{.Active = true};
  const Facts critical{.Active = true, .Critical = true};
  const Facts media{.Active = true, .MediaApproval = true};
  const Facts rememberedCritical{.Active = true, .Critical = true, .Remembered = true};
  const Facts individualCritical{
      .Active = true, .Critical = true, .Individual = true, .Remembered = true};
  const Facts inactive{.Active = false, .Critical = true};
  using D = Decision;
  struct Case {
    std::string_view mode;
    const agentapi::Operation* op;
    Facts facts;
    Decision want;
  };
  const Case cases[] = {
      // ADVISE_ONLY
      {kAdviseOnly, &physical, plain, D::kDeny},
      {kAdviseOnly, &physical, media, D::kDeny},
      {kAdviseOnly, &physical, rememberedCritical, D::kDeny},
      {kAdviseOnly, &armed, plain, D::kDeny},
      {kAdviseOnly, &physicalConsent, plain, D::kAllow},
      {kAdviseOnly, &physicalConsent, media, D::kConfirm},
      {kAdviseOnly, &consent, critical, D::kAllow},
      {kAdviseOnly, &consent, media, D::kConfirm},
      {kAdviseOnly, &other, plain, D::kAllow},
      {kAdviseOnly, &other, critical, D::kConfirm},
      {kAdviseOnly, &other, rememberedCritical, D::kAllow},
      {kAdviseOnly, &other, individualCritical, D::kConfirm},
      // CONFIRM_ACTIONS
      {kConfirmActions, &physical, plain, D::kConfirm},
      {kConfirmActions, &armed, plain, D::kConfirm},
      {kConfirmActions, &physical, Facts{.Active = true, .Remembered = true}, D::kAllow},
      {kConfirmActions, &consent, critical, D::kAllow},
      // Safety "local_consent" decides before the physical rule.
      {kConfirmActions, &physicalConsent, critical, D::kAllow},
      {kConfirmActions, &physicalConsent, media, D::kConfirm},
      {kConfirmActions, &consent, media, D::kConfirm},
      {kConfirmActions, &other, plain, D::kAllow},
      {kConfirmActions, &other, critical, D::kConfirm},
      {kConfirmActions, &other, media, D::kConfirm},
      // SUPERVISED
      {kSupervised, &physical, plain, D::kAllow},
      {kSupervised, &physical, critical, D::kConfirm},
      {kSupervised, &consent, critical, D::kAllow},
      {kSupervised, &physicalConsent, critical, D::kAllow},
      {kSupervised, &other, plain, D::kAllow},
      {kSupervised, &other, critical, D::kConfirm},
      {kSupervised, &other, rememberedCritical, D::kAllow},
      {kSupervised, &other, individualCritical, D::kConfirm},
      // FULL_ACCESS
      {kFullAccess, &physical, critical, D::kAllow},
      {kFullAccess, &consent, critical, D::kAllow},
      {kFullAccess, &other, critical, D::kAllow},
      {kFullAccess, &other, media, D::kConfirm},
      {kFullAccess, &physical, media, D::kConfirm},
      {kFullAccess, &other, Facts{.Active = true, .MediaApproval = true, .Remembered = true},
       D::kAllow},
      {kFullAccess, &other,
       Facts{.Active = true, .MediaApproval = true, .Individual = true, .Remembered = true},
       D::kConfirm},
      // Denied before any mode rule.
      {kFullAccess, &other, inactive, D::kDeny},
      {"full_access", &other, plain, D::kDeny},
      {"", &other, plain, D::kDeny},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(Evaluate(c.mode, *c.op, c.facts)), String(c.want))
        << c.mode << " " << c.op->Effect << "/" << c.op->Safety << " critical=" << c.facts.Critical
        << " media=" << c.facts.MediaApproval << " remembered=" << c.facts.Remembered
        << " individual=" << c.facts.Individual;
  }
  EXPECT_EQ(Evaluate(kFullAccess, Op("read_only", "safe", ""), plain), D::kDeny);
  EXPECT_EQ(Evaluate(kFullAccess, Op("read_only", "safe", "op", ""), plain), D::kDeny);
}

TEST(CallBindingTest, Validity) {
  CallBinding good;
  good.Channel[0] = 1;
  good.RequestDigest[31] = 2;
  good.RequestID = "r";
  good.Operation = "session_status";
  EXPECT_TRUE(good.Valid());
  auto with = [&](auto change) {
    CallBinding b = good;
    change(b);
    return b.Valid();
  };
  EXPECT_FALSE(with([](CallBinding& b) { b.Channel = {}; }));
  EXPECT_FALSE(with([](CallBinding& b) { b.RequestDigest = {}; }));
  EXPECT_FALSE(with([](CallBinding& b) { b.RequestID.clear(); }));
  EXPECT_TRUE(with([](CallBinding& b) { b.RequestID = std::string(128, 'r'); }));
  EXPECT_FALSE(with([](CallBinding& b) { b.RequestID = std::string(129, 'r'); }));
  EXPECT_FALSE(with([](CallBinding& b) { b.Operation.clear(); }));
  EXPECT_FALSE(with([](CallBinding& b) { b.IdempotencyKey = std::string(15, 'k'); }));
  EXPECT_TRUE(with([](CallBinding& b) { b.IdempotencyKey = std::string(16, 'k'); }));
  EXPECT_TRUE(with([](CallBinding& b) { b.IdempotencyKey = std::string(128, 'k'); }));
  EXPECT_FALSE(with([](CallBinding& b) { b.IdempotencyKey = std::string(129, 'k'); }));
}

}  // namespace
}  // namespace cspactionpolicy
