// The dispatcher's own checks and answers: construction, the call binding,
// endpoints, admission, recording failures, the action policy's outcomes,
// the preparation and the small operations; known answers for its derived
// values.
#include "companion/cspapplicationlink/dispatcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "companion/cspapplicationlink/dispatcher_testing.h"

namespace cspapplicationlink {
namespace {

using namespace testing_util;

TEST(DispatcherKnownAnswers, JournalKeysAndOperationReferences) {
  // From testdata/dispatcher_known_answers.py.
  std::ifstream in(std::string(QS_SOURCE_ROOT) +
                   "/companion/cspapplicationlink/testdata/dispatcher_known_answers.txt");
  ASSERT_TRUE(in);
  std::string line;
  int keys = 0, refs = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind, input, want;
    fields >> kind >> input >> want;
    if (kind == "key") {
      EXPECT_EQ(base::ToHex(DeriveIdempotencyKey(input)), want) << input;
      ++keys;
    } else if (kind == "ref") {
      auto bytes = base::FromHex(input);
      ASSERT_TRUE(bytes && bytes->size() == 16) << input;
      cspsupervisor::OperationID id{};
      std::copy(bytes->begin(), bytes->end(), id.begin());
      EXPECT_EQ(OperationReference(id), want);
      EXPECT_EQ(want.size(), 25u);
      ++refs;
    }
  }
  EXPECT_EQ(keys, 3);
  EXPECT_EQ(refs, 3);
}

TEST(DispatcherEndpoints, TheThreeCatalogEndpointsAndNoOther) {
  using attachsupervisor::EndpointDependency;
  EXPECT_EQ(EndpointDependencyOf("common"), EndpointDependency::kCommon);
  EXPECT_EQ(EndpointDependencyOf("mobile"), EndpointDependency::kMobileOnly);
  EXPECT_EQ(EndpointDependencyOf("companion"), EndpointDependency::kCompanionOnly);
  for (const char* other : {"", "hybrid", "Mobile", "mobile_only"})
    EXPECT_FALSE(EndpointDependencyOf(other)) << other;
}

// A policy whose answers the test sets.
class ScriptedPolicy final : public CallActionPolicy {
 public:
  base::Result<cspapplication::PreparedCall> Prepare(const base::Context& ctx,
                                                     const cspapplication::InternalCall&) override {
    ++prepared;
    if (refusal) return base::Fail(refusal);
    return cspapplication::PreparedCall{ctx, [this] { ++released; }};
  }
  std::optional<PreparedDecision> Prepared(const base::Context&,
                                           const cspapplication::InternalCall&) override {
    return decision;
  }
  bool Consume(const base::Context&, const cspapplication::InternalCall&) override {
    ++consumed;
    return consumable;
  }
  std::optional<cspapplication::BindingSnapshot> Binding() const override { return binding; }

  std::optional<cspapplication::BindingSnapshot> binding;
  std::optional<PreparedDecision> decision = PreparedDecision{};
  bool consumable = true;
  base::Error refusal;
  std::atomic<int> prepared{0}, consumed{0}, released{0};
};

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sup.supervisor);
    service = std::make_shared<testkit::FakeAgentCallService>();
    policy = std::make_shared<ScriptedPolicy>();
    cspapplication::BindingSnapshot b;
    b.GrantVersion = 3;
    b.EffectiveGrantHash.fill(0xE6);
    policy->binding = b;
  }
  std::shared_ptr<Dispatcher> Plain(
      attachsupervisor::OperationAdmissionController* admission = nullptr) {
    auto d = Dispatcher::New(service, &sup.Journal(), admission ? admission : sup.supervisor.get(),
                             FixedClock());
    EXPECT_TRUE(d) << testkit::ErrorOf(d);
    return d ? *d : nullptr;
  }
  std::shared_ptr<Dispatcher> WithPolicy() {
    auto d = Dispatcher::NewWithActionPolicy(service, &sup.Journal(), sup.supervisor.get(),
                                             FixedClock(), policy);
    EXPECT_TRUE(d) << testkit::ErrorOf(d);
    return d ? *d : nullptr;
  }
  cspapplication::InternalCall Call(std::string op, std::string id, std::string key,
                                    std::string args = "{}") {
    return MakeCall(sup.served.Attachment->ID, sup.served.Attachment->BootGeneration, op, id, key,
                    args);
  }
  std::optional<cspsupervisor::OperationRecord> Record(const cspapplication::InternalCall& call) {
    auto found = sup.Journal().LookupExact(JournalRequest(call, "common", *service),
                                           base::WallTime::FromUnixMillis(kNowMS));
    if (!found || !found->Found) return std::nullopt;
    return found->Record;
  }

  ServedSupervisor sup{Backend::kMemory};
  std::shared_ptr<testkit::FakeAgentCallService> service;
  std::shared_ptr<ScriptedPolicy> policy;
  base::Context ctx;
};

TEST_F(DispatcherTest, ConstructionRefusesAnIncompleteOrMismatchedSetup) {
  auto journal = &sup.Journal();
  auto admission = sup.supervisor.get();
  EXPECT_RESULT_ERROR(Dispatcher::New(nullptr, journal, admission), ErrDispatcherRejected);
  EXPECT_RESULT_ERROR(Dispatcher::New(service, nullptr, admission), ErrDispatcherRejected);
  EXPECT_RESULT_ERROR(Dispatcher::New(service, journal, nullptr), ErrDispatcherRejected);
  EXPECT_TRUE(Dispatcher::New(service, journal, admission));  // the system clock by default
  {
    auto s = std::make_shared<testkit::FakeAgentCallService>();
    s->Grant = 0;
    EXPECT_RESULT_ERROR(Dispatcher::New(s, journal, admission), ErrDispatcherRejected);
    s->Grant = 1;
    s->Hash = {};
    EXPECT_RESULT_ERROR(Dispatcher::New(s, journal, admission), ErrDispatcherRejected);
  }

  EXPECT_RESULT_ERROR(Dispatcher::NewWithActionPolicy(service, journal, admission, nullptr, policy),
                      ErrActionPolicyClock);
  EXPECT_RESULT_ERROR(
      Dispatcher::NewWithActionPolicy(nullptr, journal, admission, FixedClock(), policy),
      ErrDispatcherRejected);
  EXPECT_RESULT_ERROR(
      Dispatcher::NewWithActionPolicy(service, journal, admission, FixedClock(), nullptr),
      ErrActionPolicyBinding);
  auto older = std::make_shared<ScriptedPolicy>();
  older->binding = policy->binding;
  older->binding->GrantVersion = 2;  // an older grant of the same session
  EXPECT_RESULT_ERROR(
      Dispatcher::NewWithActionPolicy(service, journal, admission, FixedClock(), older),
      ErrActionPolicyBinding);
  older->binding = policy->binding;
  older->binding->EffectiveGrantHash[31] ^= 1;
  EXPECT_RESULT_ERROR(
      Dispatcher::NewWithActionPolicy(service, journal, admission, FixedClock(), older),
      ErrActionPolicyBinding);
  older->binding.reset();  // a policy that names no binding
  EXPECT_RESULT_ERROR(
      Dispatcher::NewWithActionPolicy(service, journal, admission, FixedClock(), older),
      ErrActionPolicyBinding);
  EXPECT_TRUE(Dispatcher::NewWithActionPolicy(service, journal, admission, FixedClock(), policy));
}

TEST_F(DispatcherTest, ACallNotBoundToTheSessionIsRefusedBeforeAnythingElse) {
  auto d = Plain();
  struct Case {
    const char* name;
    void (*apply)(cspapplication::InternalCall&);
  };
  const Case cases[] = {
      {"one byte of the grant hash", [](auto& c) { c.EffectiveGrantHash[17] ^= 0x01; }},
      {"a zero grant hash", [](auto& c) { c.EffectiveGrantHash = {}; }},
      {"another grant version", [](auto& c) { c.GrantVersion = 2; }},
      {"channel generation 0", [](auto& c) { c.ChannelGeneration = 0; }},
      {"a zero digest", [](auto& c) { c.CanonicalRequestDigest = {}; }},
      {"a zero attachment", [](auto& c) { c.AttachmentID = {}; }},
      {"a zero consent hash", [](auto& c) { c.ConsentRecordHash = {}; }},
      {"a zero boot", [](auto& c) { c.BootGeneration = {}; }},
      {"a zero slot", [](auto& c) { c.ChannelSlotID = {}; }},
  };
  for (const Case& c : cases) {
    auto call = Call("session_pause", "req-1", "key-0123456789ab");
    c.apply(call);
    EXPECT_RESULT_ERROR(d->Call(ctx, call), ErrCallBinding) << c.name;
    EXPECT_RESULT_ERROR(d->PrepareResponseDelivery(ctx, call, base::AsBytes("{}")), ErrCallBinding)
        << c.name;
  }
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, AnUnknownCatalogEndpointOrMissingRegistryBindingIsAnError) {
  auto d = Plain();
  service->EndpointOverride["session"] = "desktop";
  EXPECT_RESULT_ERROR(d->Call(ctx, Call("session_pause", "req-1", "key-0123456789ab")),
                      ErrOperationEndpoint);
  service->EndpointOverride.clear();
  service->Grants = std::map<std::string, bool>{};  // nothing granted
  EXPECT_RESULT_ERROR(d->Call(ctx, Call("session_pause", "req-1", "key-0123456789ab")),
                      ErrRegistryBinding);
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, AdmissionRefusalsAndASubstitutedLeaseEndTheCall) {
  ScriptedAdmission admission;
  auto d = Plain(&admission);
  admission.refusal = attachsupervisor::ErrMobileAdmissionClosed;
  EXPECT_RESULT_ERROR(d->Call(ctx, Call("session_pause", "req-1", "key-0123456789ab")),
                      attachsupervisor::ErrMobileAdmissionClosed);
  admission.refusal = base::Error();
  admission.substitute = true;
  for (const char* op : {"session_pause", "session_status"}) {
    EXPECT_RESULT_ERROR(d->Call(ctx, Call(op, "req-1", "key-0123456789ab")), ErrLeaseSubstitution);
    EXPECT_EQ(admission.live.load(), 0) << op;
  }
  EXPECT_EQ(service->Calls.load(), 0);
}

TEST_F(DispatcherTest, ARecordingFailureEndsTheCallAndKeepsTheRecordForRetries) {
  auto d = Plain();
  const base::Error injected = base::Error::Fixed("injected swap failure");
  service->OnCall = [&](const base::Context&, const linkapi::Call& c) {
    sup.memory.failSwaps = injected;  // the run is over before recording
    return testkit::FakeAgentCallService::Completed(c);
  };
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  EXPECT_RESULT_ERROR(d->Call(ctx, call), injected);
  sup.memory.failSwaps = base::Error();
  auto record = Record(call);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "RUNNING");
  // A retry is answered from the record, not run again.
  auto retry = Call("session_pause", "req-2", "key-0123456789ab");
  EXPECT_EQ(Document(d->Call(ctx, retry)).State, "accepted");
  EXPECT_EQ(service->Calls.load(), 1);
  // The record holds its lease until it settles.
  EXPECT_EQ(sup.Admissions(), 1);
  ASSERT_TRUE(sup.Journal().Transition(attachsupervisor::AttachmentID(record->AttachmentID),
                                       attachsupervisor::OperationID(record->OperationID),
                                       "OUTCOME_UNKNOWN", {}, "E"));
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, AnAnswerThatCannotBeEncodedSettlesItsRecordAsUnknown) {
  auto d = Plain();
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    return testkit::FakeAgentCallService::Completed(c, "{not json");
  };
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  EXPECT_RESULT_ERROR(d->Call(ctx, call), linkapi::ErrRawJSONRejected);
  auto record = Record(call);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "OUTCOME_UNKNOWN");
  EXPECT_EQ(sup.Admissions(), 0);
  auto retry = Call("session_pause", "req-2", "key-0123456789ab");
  EXPECT_EQ(ErrorCode(Document(d->Call(ctx, retry))), "OPERATION_OUTCOME_UNKNOWN");
}

TEST_F(DispatcherTest, ReplaysOfRecordsWithoutReceiptFollowTheirState) {
  // Records other components settled without a receipt.
  struct Row {
    const char* state;
    const char* code;
    const char* wantState;
    const char* wantCode;
    const char* wantEffect;  // the error's, or the result's own
  };
  const Row rows[] = {
      {"FAILED", "E_OWN", "failed", "E_OWN", "not_executed"},
      {"REJECTED", "E_NO", "failed", "E_NO", "not_executed"},
      {"CANCELLED", "", "cancelled", "", "not_executed"},
      {"OUTCOME_UNKNOWN", "E_LOST", "failed", "OPERATION_OUTCOME_UNKNOWN", "unknown"},
  };
  auto d = Plain();
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.state);
    ++n;
    const std::string key = "key-replay-" + std::to_string(n) + "-abcdef";
    auto call = Call("session_pause", "req-a", key);
    auto reserved = ASSERT_VALUE(sup.Journal().Reserve(JournalRequest(call, "common", *service),
                                                       base::WallTime::FromUnixMillis(kNowMS)));
    const attachsupervisor::AttachmentID owner(reserved.Record.AttachmentID);
    const attachsupervisor::OperationID id(reserved.Record.OperationID);
    if (std::string_view(row.state) == "FAILED") {
      ASSERT_TRUE(sup.Journal().Transition(owner, id, "QUEUED", {}, ""));
    }
    if (std::string_view(row.state) == "OUTCOME_UNKNOWN") {
      ASSERT_TRUE(sup.Journal().Transition(owner, id, "QUEUED", {}, ""));
      ASSERT_TRUE(sup.Journal().Transition(owner, id, "RUNNING", {}, ""));
    }
    ASSERT_TRUE(sup.Journal().Transition(owner, id, row.state, {}, row.code));
    linkapi::Result doc = Document(d->Call(ctx, Call("session_pause", "req-b", key)));
    EXPECT_EQ(doc.RequestID, "req-b");
    EXPECT_EQ(doc.State, row.wantState);
    EXPECT_EQ(ErrorCode(doc), row.wantCode);
    EXPECT_EQ(doc.Error ? doc.Error->Effect : doc.Effect, row.wantEffect);
    if (doc.Error && std::string_view(row.state) != "OUTCOME_UNKNOWN") {
      EXPECT_EQ(doc.Error->Message, "Operation did not complete.");
    }
    EXPECT_TRUE(doc.Context);  // finalised by the service
  }
  EXPECT_EQ(service->Calls.load(), 0);
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, AnUnreadableReceiptIsAnError) {
  auto d = Plain();
  auto call = Call("session_pause", "req-a", "key-0123456789ab");
  auto reserved = ASSERT_VALUE(sup.Journal().Reserve(JournalRequest(call, "common", *service),
                                                     base::WallTime::FromUnixMillis(kNowMS)));
  const attachsupervisor::AttachmentID owner(reserved.Record.AttachmentID);
  const attachsupervisor::OperationID id(reserved.Record.OperationID);
  for (const char* s : {"QUEUED", "RUNNING", "COMMITTING"})
    ASSERT_TRUE(sup.Journal().Transition(owner, id, s, {}, ""));
  ASSERT_TRUE(
      sup.Journal().Transition(owner, id, "COMMITTED", base::AsBytes("not a document"), ""));
  EXPECT_RESULT_ERROR(d->Call(ctx, Call("session_pause", "req-b", "key-0123456789ab")),
                      ErrReceiptRejected);
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, ThePolicysOutcomesDecideWhetherTheCallRuns) {
  auto d = WithPolicy();
  // No prepared decision.
  policy->decision.reset();
  linkapi::Result denied =
      Document(d->Call(ctx, Call("session_pause", "req-1", "key-0123456789ab")));
  EXPECT_EQ(ErrorCode(denied), "ACTION_DENIED");
  EXPECT_EQ(denied.Error->Message,
            "Local action approval was not granted; the call was not executed.");
  EXPECT_EQ(denied.Error->Effect, "not_executed");

  // A decision that can no longer be spent.
  policy->decision = PreparedDecision{};
  policy->consumable = false;
  linkapi::Result expired =
      Document(d->Call(ctx, Call("session_pause", "req-2", "key-0123456789ab")));
  EXPECT_EQ(ErrorCode(expired), "ACTION_DENIED");
  EXPECT_EQ(expired.Error->Message,
            "Local action approval expired or was cancelled; the call was not executed.");

  // Spent: the call runs and is journalled.
  policy->consumable = true;
  auto first = Call("session_pause", "req-3", "key-0123456789ab");
  auto answer = ASSERT_VALUE(d->Call(ctx, first));
  EXPECT_EQ(Document(answer).State, "completed");
  EXPECT_EQ(policy->consumed.load(), 2);

  // A duplicate the journal knows is replayed; one it does not know, and a
  // read, are already admitted. None of them runs or is admitted.
  policy->decision = PreparedDecision{true};
  EXPECT_EQ(base::AsString(
                ASSERT_VALUE(d->Call(ctx, Call("session_pause", "req-4", "key-0123456789ab")))),
            WithRequestID(answer, "req-4"));
  for (auto call : {Call("session_pause", "req-5", "key-unknown-000001"),
                    Call("session_status", "req-6", "")}) {
    linkapi::Result doc = Document(d->Call(ctx, call));
    EXPECT_EQ(ErrorCode(doc), "ACTION_ALREADY_ADMITTED") << call.Request.Operation;
    EXPECT_EQ(doc.Error->Message,
              "This request already has an action owner; it was not executed again.");
  }
  EXPECT_FALSE(Record(Call("session_pause", "req-5", "key-unknown-000001")));
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(policy->consumed.load(), 2);
  EXPECT_EQ(sup.Admissions(), 0);
}

TEST_F(DispatcherTest, PreparationChecksTheCallThenAsksThePolicy) {
  auto plain = Plain();
  auto [caller, cancel] = base::WithCancel(base::Context::Background());
  auto unprepared = ASSERT_VALUE(
      plain->PrepareCall(caller, Call("session_pause", "r", "key-0123456789ab"), nullptr));
  EXPECT_TRUE(unprepared.Context.SharesEndWith(caller));
  unprepared.Release();
  EXPECT_FALSE(caller.Done());

  auto d = WithPolicy();
  auto unbound = Call("session_pause", "r", "key-0123456789ab");
  unbound.GrantVersion = 4;
  EXPECT_RESULT_ERROR(d->PrepareCall(caller, unbound, nullptr), ErrCallBinding);
  service->Grants = std::map<std::string, bool>{{"session.control", false}};
  EXPECT_RESULT_ERROR(
      d->PrepareCall(caller, Call("session_pause", "r", "key-0123456789ab"), nullptr),
      ErrActionPolicyOperation);
  service->Grants.reset();
  EXPECT_TRUE(
      testkit::ErrorOf(d->PrepareCall(caller,
                                      Call("session_pause", "r", "key-0123456789ab", R"({"x":1})"),
                                      nullptr))
          .Message()
          .starts_with("agent operation"));
  EXPECT_EQ(policy->prepared.load(), 0);

  auto prepared =
      ASSERT_VALUE(d->PrepareCall(caller, Call("session_pause", "r", "key-0123456789ab"), nullptr));
  EXPECT_EQ(policy->prepared.load(), 1);
  prepared.Release();
  EXPECT_EQ(policy->released.load(), 1);
  policy->refusal = base::Error::Fixed("maintenance action continuation unavailable");
  EXPECT_RESULT_ERROR(
      d->PrepareCall(caller, Call("session_pause", "r", "key-0123456789ab"), nullptr),
      policy->refusal);

  // Through the local call preparation, a refusal denies the call.
  EXPECT_RESULT_ERROR(cspapplication::PrepareLocalCall(
                          caller, d.get(), Call("session_pause", "r", "key-0123456789ab")),
                      cspapplication::ErrLocalPreparationRejected);
  cancel();
}

TEST_F(DispatcherTest, TheSmallOperations) {
  auto d = Plain();
  auto op = d->Operation("session_pause");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->Effect, "state_change");
  EXPECT_TRUE(op->Granted);
  EXPECT_FALSE(d->Operation("no_such_operation"));
  EXPECT_FALSE(d->ValidateArguments("session_pause", "{}"));
  EXPECT_TRUE(d->ValidateArguments("session_pause", R"({"x":1})"));

  auto failure = ASSERT_VALUE(
      d->ProjectCallFailure("req-9", "CALL_INVALID", "Call was rejected.", "not_executed", false));
  EXPECT_FALSE(cspapplication::ValidateCallResponse(failure, "req-9"));
  EXPECT_EQ(service->Finalized.load(), 1);

  auto discovery = ASSERT_VALUE(d->Discovery(ctx));
  EXPECT_NE(base::AsString(discovery).find(R"("api_version":"quorvel-stack-agent-v1")"),
            std::string::npos);
  auto catalog = ASSERT_VALUE(d->Catalog(ctx, "session"));
  EXPECT_NE(base::AsString(catalog).find("session_pause"), std::string::npos);
  EXPECT_FALSE(d->Catalog(ctx, "no.such.catalog"));

  cspapplication::BindingSnapshot closing;
  closing.AttachmentID.fill(1);
  closing.GrantVersion = 3;
  closing.ConsentRecordHash.fill(2);
  closing.ChannelGeneration = 7;
  d->ChannelClosed(closing);
  std::lock_guard lock(service->Mu);
  ASSERT_EQ(service->Closed.size(), 1u);
  EXPECT_EQ(service->Closed[0].AttachmentID, closing.AttachmentID);
  EXPECT_EQ(service->Closed[0].ChannelGeneration, 7u);
  EXPECT_EQ(service->Closed[0].CanonicalRequestDigest, decltype(closing.AttachmentID){});
}

TEST_F(DispatcherTest, ResponseDeliveriesPassThroughTheServicesCommit) {
  auto d = Plain();
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  EXPECT_FALSE(ASSERT_VALUE(d->PrepareResponseDelivery(ctx, call, base::AsBytes("{}"))));
  service->TieDeliveries = true;
  auto commit = ASSERT_VALUE(d->PrepareResponseDelivery(ctx, call, base::AsBytes("{}")));
  ASSERT_TRUE(commit);
  EXPECT_FALSE(commit->Commit());
  commit->Abort();
  EXPECT_EQ(service->Deliveries->commits.load(), 1);
  EXPECT_EQ(service->Deliveries->aborts.load(), 1);
}

TEST_F(DispatcherTest, TheAgentCallCarriesTheApplicationBinding) {
  auto d = Plain();
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  ASSERT_VALUE(d->Call(ctx, call));
  std::lock_guard lock(service->Mu);
  ASSERT_EQ(service->Seen.size(), 1u);
  const linkapi::Call& agent = service->Seen[0];
  EXPECT_EQ(agent.RequestID, "req-1");
  EXPECT_EQ(agent.IdempotencyKey, "key-0123456789ab");
  EXPECT_EQ(agent.Arguments, "{}");
  EXPECT_TRUE(agent.Deadline.empty());
  ASSERT_TRUE(agent.ApplicationBinding);
  EXPECT_EQ(agent.ApplicationBinding->CanonicalRequestDigest, call.CanonicalRequestDigest);
  EXPECT_EQ(agent.ApplicationBinding->DeadlineKind, "execute_by");
  EXPECT_EQ(agent.ApplicationBinding->DeadlineAt,
            linkapi::SystemTime(std::chrono::milliseconds(kNowMS + 60000)));
  EXPECT_TRUE(agent.ApplicationBinding->ExplicitDeadline);
}

}  // namespace
}  // namespace cspapplicationlink
