// The dispatcher over the supervisor's journal and admission: one suite run
// with the journal's records in memory and in a real vault.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "companion/cspapplicationlink/dispatcher_testing.h"

namespace cspapplicationlink {
namespace {

using namespace testing_util;
using cspsupervisor::OperationRecord;

class DispatcherJournal : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sup.supervisor);
    service = std::make_shared<testkit::FakeAgentCallService>();
    auto d = Dispatcher::New(service, &sup.Journal(), sup.supervisor.get(), FixedClock());
    ASSERT_TRUE(d) << testkit::ErrorOf(d);
    dispatcher = *d;
  }
  void TearDown() override { EXPECT_EQ(sup.Admissions(), 0) << "an admission lease was kept"; }

  cspapplication::InternalCall Call(std::string op, std::string id, std::string key,
                                    std::string args = "{}") {
    return MakeCall(sup.served.Attachment->ID, sup.served.Attachment->BootGeneration, op, id, key,
                    args);
  }
  // The journal's record of `call`, when there is one.
  std::optional<OperationRecord> Record(const cspapplication::InternalCall& call,
                                        std::string dependency = "common") {
    auto found = sup.Journal().LookupExact(JournalRequest(call, dependency, *service),
                                           base::WallTime::FromUnixMillis(kNowMS));
    EXPECT_TRUE(found) << testkit::ErrorOf(found);
    if (!found || !found->Found) return std::nullopt;
    return found->Record;
  }

  ServedSupervisor sup{GetParam()};
  std::shared_ptr<testkit::FakeAgentCallService> service;
  std::shared_ptr<Dispatcher> dispatcher;
  base::Context ctx;
};

TEST_P(DispatcherJournal, ARepeatedKeyRunsOnceAndReplaysTheReceiptWithItsOwnRequestID) {
  auto first = Call("session_pause", "req-1", "key-0123456789ab");
  auto answer = ASSERT_VALUE(dispatcher->Call(ctx, first));
  EXPECT_EQ(Document(answer).State, "completed");
  auto record = Record(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "COMMITTED");
  EXPECT_EQ(base::AsString(record->Receipt), base::AsString(answer));  // the peer's bytes

  auto repeat = Call("session_pause", "req-2", "key-0123456789ab");
  auto replayed = ASSERT_VALUE(dispatcher->Call(ctx, repeat));
  EXPECT_EQ(base::AsString(replayed), WithRequestID(answer, "req-2"));
  EXPECT_EQ(service->Calls.load(), 1);
}

TEST_P(DispatcherJournal, ARepeatWhileTheFirstRunsIsAcceptedWithItsOperationReference) {
  std::latch entered(1), finish(1);
  service->OnCall = [&](const base::Context&, const linkapi::Call& c) {
    entered.count_down();
    finish.wait();
    return testkit::FakeAgentCallService::Completed(c);
  };
  auto first = Call("session_pause", "req-1", "key-0123456789ab");
  base::Result<base::Bytes> firstAnswer = base::Fail("not yet");
  std::jthread running([&] { firstAnswer = dispatcher->Call(ctx, first); });
  entered.wait();

  auto repeat = Call("session_pause", "req-2", "key-0123456789ab");
  linkapi::Result accepted = Document(dispatcher->Call(ctx, repeat));
  EXPECT_EQ(accepted.RequestID, "req-2");
  EXPECT_EQ(accepted.State, "accepted");
  EXPECT_EQ(accepted.Effect, "unknown");
  ASSERT_EQ(accepted.OperationRef.size(), 25u);
  EXPECT_EQ(accepted.OperationRef.substr(0, 3), "op_");
  EXPECT_EQ(accepted.StatusURL, "/v1/operations/" + accepted.OperationRef);
  auto record = Record(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "RUNNING");
  EXPECT_EQ(accepted.OperationRef, OperationReference(record->OperationID));
  EXPECT_FALSE(
      cspapplication::ValidateCallResponse(ASSERT_VALUE(linkapi::WriteResult(accepted)), "req-2"));

  finish.count_down();
  running.join();
  ASSERT_TRUE(firstAnswer) << testkit::ErrorOf(firstAnswer);
  auto third = Call("session_pause", "req-3", "key-0123456789ab");
  EXPECT_EQ(base::AsString(ASSERT_VALUE(dispatcher->Call(ctx, third))),
            WithRequestID(*firstAnswer, "req-3"));
  EXPECT_EQ(service->Calls.load(), 1);
}

TEST_P(DispatcherJournal, RepeatsRacingTheFirstCallRunItOnce) {
  // The first call to reach the service holds it until every other call has
  // been answered; each of those is a duplicate of it.
  constexpr int kCalls = 6;
  std::latch answered(kCalls - 1);
  service->OnCall = [&](const base::Context&, const linkapi::Call& c) {
    answered.wait();
    return testkit::FakeAgentCallService::Completed(c);
  };
  std::vector<base::Result<base::Bytes>> answers(kCalls, base::Fail("not yet"));
  std::atomic<int> ran{0};
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kCalls; ++i)
      tasks.emplace_back([&, i] {
        auto call = Call("session_pause", "req-" + std::to_string(i), "key-race-00000001");
        answers[i] = dispatcher->Call(ctx, call);
        if (answers[i] && Document(answers[i]).State == "accepted") answered.count_down();
        if (answers[i] && Document(answers[i]).State == "completed") ++ran;
      });
  }
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(ran.load(), 1);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(answers[i]) << testkit::ErrorOf(answers[i]);
    EXPECT_EQ(Document(answers[i]).RequestID, "req-" + std::to_string(i));
  }
}

TEST_P(DispatcherJournal, TheSameKeyForAnotherRequestIsACollisionThatRunsNothing) {
  ASSERT_VALUE(dispatcher->Call(ctx, Call("session_pause", "req-1", "key-0123456789ab")));
  auto other = Call("session_pause", "req-2", "key-0123456789ab", R"({"x":1})");
  linkapi::Result doc = Document(dispatcher->Call(ctx, other));
  EXPECT_EQ(doc.RequestID, "req-2");
  EXPECT_EQ(doc.State, "failed");
  ASSERT_TRUE(doc.Error);
  EXPECT_EQ(doc.Error->Code, "IDEMPOTENCY_COLLISION");
  EXPECT_EQ(doc.Error->Message, "Idempotency key is already bound to a different request.");
  EXPECT_EQ(doc.Error->Effect, "not_executed");
  EXPECT_FALSE(doc.Error->Retryable);
  EXPECT_EQ(service->Calls.load(), 1);
  EXPECT_EQ(service->Finalized.load(), 1);  // the collision document is finalised
}

TEST_P(DispatcherJournal, AnAsynchronousAnswerHasNoDurableOwnerAndIsReplayedSo) {
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    linkapi::Result r;
    r.RequestID = c.RequestID;
    r.State = "accepted";
    r.Effect = "unknown";
    r.OperationRef = "op_elsewhere";
    r.StatusURL = "/v1/operations/op_elsewhere";
    r.Context = testkit::FakeAgentCallService::Context(5);
    return r;
  };
  auto first = Call("session_pause", "req-1", "key-0123456789ab");
  auto answer = ASSERT_VALUE(dispatcher->Call(ctx, first));
  linkapi::Result doc = Document(answer);
  EXPECT_EQ(doc.State, "failed");
  EXPECT_EQ(ErrorCode(doc), "ASYNC_DURABILITY_UNAVAILABLE");
  EXPECT_EQ(doc.Error->Message, "Asynchronous operation has no durable reconciliation owner.");
  EXPECT_EQ(doc.Error->Effect, "unknown");
  ASSERT_TRUE(doc.Context);
  EXPECT_EQ(doc.Context->StateRevision, 5u);  // the service's context is kept
  EXPECT_TRUE(doc.OperationRef.empty());
  auto record = Record(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "OUTCOME_UNKNOWN");
  EXPECT_EQ(record->FailureCode, "ASYNC_DURABILITY_UNAVAILABLE");

  auto repeat = Call("session_pause", "req-2", "key-0123456789ab");
  EXPECT_EQ(base::AsString(ASSERT_VALUE(dispatcher->Call(ctx, repeat))),
            WithRequestID(answer, "req-2"));
  EXPECT_EQ(service->Calls.load(), 1);
}

TEST_P(DispatcherJournal, TheRecordingTableSettlesEachResult) {
  struct Row {
    const char* name;
    const char* state;
    std::optional<linkapi::APIError> error;
    const char* effect;
    const char* journalState;
    const char* failureCode;
  };
  const linkapi::APIError executed{"E_DONE", "m", false, "executed", {}};
  const linkapi::APIError unknown{"E_LOST", "m", false, "unknown", {}};
  const linkapi::APIError notRun{"E_NOPE", "m", false, "not_executed", {}};
  const linkapi::APIError noCode{"", "m", false, "not_executed", {}};
  const Row rows[] = {
      {"completed", "completed", std::nullopt, "", "COMMITTED", ""},
      {"failed but executed", "failed", executed, "", "COMMITTED", ""},
      {"cancelled but executed", "cancelled", std::nullopt, "executed", "COMMITTED", ""},
      {"cancelled, not executed", "cancelled", std::nullopt, "not_executed", "CANCELLED", ""},
      {"cancelled with an error", "cancelled", notRun, "", "CANCELLED", ""},
      {"failed, unknown", "failed", unknown, "", "OUTCOME_UNKNOWN", "E_LOST"},
      {"cancelled, unknown", "cancelled", std::nullopt, "unknown", "OUTCOME_UNKNOWN",
       "APPLICATION_FAILED"},
      {"failed, not executed", "failed", notRun, "", "FAILED", "E_NOPE"},
      {"failed without an error", "failed", std::nullopt, "", "FAILED", "APPLICATION_FAILED"},
      {"failed with an empty code", "failed", noCode, "", "FAILED", "APPLICATION_FAILED"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service->OnCall = [&](const base::Context&, const linkapi::Call& c) {
      linkapi::Result r;
      r.RequestID = c.RequestID;
      r.State = row.state;
      r.Error = row.error;
      r.Effect = row.effect;
      if (r.State == "completed") r.Result = "{}";
      r.Context = testkit::FakeAgentCallService::Context(1);
      return r;
    };
    ++n;
    auto call =
        Call("session_pause", "req-" + std::to_string(n), "key-recording-" + std::to_string(n));
    auto answer = ASSERT_VALUE(dispatcher->Call(ctx, call));
    auto record = Record(call);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->State, row.journalState);
    EXPECT_EQ(record->FailureCode, row.failureCode);
    EXPECT_EQ(base::AsString(record->Receipt), base::AsString(answer));
  }
}

TEST_P(DispatcherJournal, AResultStateTheTableRefusesEndsTheCallAndSettlesTheRecord) {
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    linkapi::Result r;
    r.RequestID = c.RequestID;
    r.State = "pending";
    return r;
  };
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  EXPECT_RESULT_ERROR(dispatcher->Call(ctx, call), ErrResultState);
  auto record = Record(call);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "OUTCOME_UNKNOWN");  // and its lease is back (TearDown)
  auto repeat = Call("session_pause", "req-2", "key-0123456789ab");
  EXPECT_EQ(ErrorCode(Document(dispatcher->Call(ctx, repeat))), "OPERATION_OUTCOME_UNKNOWN");
}

TEST_P(DispatcherJournal, TheThreeExcludedOperationsAreNeverJournalled) {
  for (const char* op :
       {"mobile_companion_start", "endpoint_catalog_confirm", "endpoint_confirmation_ack"}) {
    SCOPED_TRACE(op);
    const int before = service->Calls.load();
    auto call = Call(op, "req-1", "key-excluded-00001");
    ASSERT_TRUE(call.Mutating);
    ASSERT_VALUE(dispatcher->Call(ctx, call));
    ASSERT_VALUE(dispatcher->Call(ctx, Call(op, "req-2", "key-excluded-00001")));
    EXPECT_EQ(service->Calls.load(), before + 2);  // run again: no record answers
    const std::string dependency =
        std::string(op) == "mobile_companion_start" ? "mobile_only" : "common";
    EXPECT_FALSE(Record(call, dependency));
    EXPECT_EQ(sup.Admissions(), 0);
  }
}

TEST_P(DispatcherJournal, TheStartOperationsOwnerMayKeepItsLease) {
  service->KeepAdmission = true;
  ASSERT_VALUE(dispatcher->Call(ctx, Call("mobile_companion_start", "req-1", "key-start-000001")));
  EXPECT_EQ(sup.Admissions(), 1);
  std::lock_guard lock(service->Mu);
  ASSERT_EQ(service->Kept.size(), 1u);
  service->Kept[0]->Release();
}

TEST_P(DispatcherJournal, AReadIsNotJournalledAndAPhoneOperationIsJournalledPhoneOnly) {
  auto read = Call("session_status", "req-1", "");
  ASSERT_FALSE(read.Mutating);
  EXPECT_EQ(Document(dispatcher->Call(ctx, read)).State, "completed");
  EXPECT_EQ(sup.Admissions(), 0);

  auto phone = Call("mobile_companion_handover", "req-2", "key-phone-000001");
  ASSERT_VALUE(dispatcher->Call(ctx, phone));
  auto record = Record(phone, "mobile_only");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->EndpointDependency, "mobile_only");
  EXPECT_EQ(record->State, "COMMITTED");

  auto companion = Call("companion_privilege_revoke", "req-3", "key-companion-0001");
  ASSERT_VALUE(dispatcher->Call(ctx, companion));
  ASSERT_TRUE(Record(companion, "companion_only"));
}

TEST_P(DispatcherJournal, AnOversizeResultIsRecordedAndAnsweredAsTooLarge) {
  // A 61,000-byte document: every raw member is within the reader's bound,
  // the whole is over the inline limit.
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    auto r = testkit::FakeAgentCallService::Completed(
        c, R"({"blob":")" + std::string(59000, 'x') + R"("})");
    r.Context->Windows = R"({"list":")" + std::string(1777, 'w') + R"("})";
    return r;
  };
  {
    linkapi::Call probe;
    probe.RequestID = "req-1";
    EXPECT_EQ(ASSERT_VALUE(linkapi::WriteResult(service->OnCall(ctx, probe))).size(), 61000u);
  }
  auto first = Call("session_pause", "req-1", "key-0123456789ab");
  auto answer = ASSERT_VALUE(dispatcher->Call(ctx, first));
  EXPECT_LE(answer.size(), cspapplication::kMaxPayloadBytes);
  linkapi::Result doc = Document(answer);
  EXPECT_EQ(doc.State, "failed");
  EXPECT_EQ(ErrorCode(doc), "RESPONSE_TOO_LARGE");
  EXPECT_EQ(doc.Error->Message, "Response exceeds the inline limit.");
  EXPECT_EQ(doc.Error->Effect, "executed");  // a completed operation ran
  EXPECT_FALSE(doc.Error->Retryable);
  EXPECT_FALSE(cspapplication::ValidateCallResponse(base::AsString(answer), "req-1"));
  auto record = Record(first);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "COMMITTED");
  EXPECT_EQ(base::AsString(record->Receipt), base::AsString(answer));

  auto retry = Call("session_pause", "req-2", "key-0123456789ab");
  EXPECT_EQ(base::AsString(ASSERT_VALUE(dispatcher->Call(ctx, retry))),
            WithRequestID(answer, "req-2"));
  EXPECT_EQ(service->Calls.load(), 1);
}

TEST_P(DispatcherJournal, AnOversizeFailureKeepsItsOwnEffect) {
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    linkapi::Result r;
    r.RequestID = c.RequestID;
    r.State = "failed";
    r.Error = linkapi::APIError{"E_BIG",
                                std::string(1000, 'm'),
                                false,
                                "not_executed",
                                {{"trace", R"(")" + std::string(59500, 't') + R"(")"}}};
    r.Context = testkit::FakeAgentCallService::Context(1);
    return r;
  };
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  linkapi::Result doc = Document(dispatcher->Call(ctx, call));
  EXPECT_EQ(ErrorCode(doc), "RESPONSE_TOO_LARGE");
  EXPECT_EQ(doc.Error->Effect, "not_executed");
  auto record = Record(call);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "FAILED");
  EXPECT_EQ(record->FailureCode, "RESPONSE_TOO_LARGE");
}

TEST_P(DispatcherJournal, AnOversizeResultOfAStateTheTableRefusesIsRefusedAsAnyOther) {
  // Its size does not make a result of an unknown state a recordable failure.
  service->OnCall = [](const base::Context&, const linkapi::Call& c) {
    linkapi::Result r;
    r.RequestID = c.RequestID;
    r.State = "pending";
    r.Effect = "executed";
    r.Result = R"({"blob":")" + std::string(59000, 'x') + R"("})";
    r.Context = testkit::FakeAgentCallService::Context(1);
    r.Context->Windows = R"({"list":")" + std::string(1777, 'w') + R"("})";
    return r;
  };
  auto call = Call("session_pause", "req-1", "key-0123456789ab");
  EXPECT_RESULT_ERROR(dispatcher->Call(ctx, call), ErrResultState);
  auto record = Record(call);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->State, "OUTCOME_UNKNOWN");
  EXPECT_TRUE(record->Receipt.empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, DispatcherJournal,
                         ::testing::Values(Backend::kMemory, Backend::kVault), BackendName);

}  // namespace
}  // namespace cspapplicationlink
