#include "companion/cspstartapi/service.h"

#include <gtest/gtest.h>

#include "companion/cspstartapi/service_testing.h"

namespace cspstartapi {
namespace {

using namespace testing_util;
using cspstartrequest::ErrIdempotencyCollision;
using cspstartrequest::ErrOperationRef;
using cspstartrequest::ErrOwnerRejected;

TEST_F(ServiceTest, RequestStoresCanonicalOptionsAndBoundedExpiry) {
  struct Case {
    const char* name;
    std::int64_t contextExpiresMS;  // 0: the authorizer's now + 300 s
    std::int64_t deadlineMS;        // 0: no deadline
    std::int64_t wantExpiresMS;
  };
  const Case cases[] = {
      {"no deadline: the 300 s window", 0, 0, 300000},
      {"earlier context expiry", 100000, 0, 100000},
      {"earlier deadline", 0, 50000, 50000},
      {"deadline after the window", 0, 900000, 300000},
  };
  std::uint8_t key = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthContext ctx = AgentContext(1);
    if (c.contextExpiresMS) ctx.ExpiresAt = T(c.contextExpiresMS);
    authorizer.Set(ctx);
    auto a = service->RequestStartUntil(HandleOf(1), Key(key++), StartOptions(),
                                        c.deadlineMS ? T(c.deadlineMS) : base::WallTime(),
                                        c.deadlineMS != 0, t0);
    ASSERT_TRUE(a) << a.error();
    EXPECT_FALSE(a->Duplicate);
    EXPECT_EQ(a->State, cspstartrequest::kAwaitingUser);
    EXPECT_EQ(a->OperationRef.substr(0, 3), "op_");
    EXPECT_EQ(a->Current.Request.ExpiresAtMS, kIssuedMS + c.wantExpiresMS);
    EXPECT_EQ(*a->Current.Request.Requested.Capabilities,
              (std::vector<std::string>{"exec.run", "fs.read"}));
    // Both broker slots of the owner are free again for the next case.
    ASSERT_TRUE(service->CancelLocal(a->OperationRef, "TEST_DONE", t0)) << "cancel";
  }
}

TEST_F(ServiceTest, RequestRefusals) {
  cspstartapi::Options none = StartOptions();
  none.Capabilities = std::vector<std::string>{};
  cspstartapi::Options foreign = StartOptions();
  foreign.Capabilities = std::vector<std::string>{"exec.run", "root.shell"};
  struct Case {
    const char* name;
    std::uint8_t owner;
    cspstartapi::Options options;
    cspstartrequest::IdempotencyKey key;
    base::WallTime deadline;
    bool given;
    base::Error want;
  };
  const Case cases[] = {
      {"unknown handle", 9, StartOptions(), Key(1), {}, false, ErrAttachmentRequired},
      {"no capabilities", 1, none, Key(1), {}, false, ErrCapabilitiesNotGranted},
      {"capability not granted", 1, foreign, Key(1), {}, false, ErrCapabilitiesNotGranted},
      {"zero key", 1, StartOptions(), Filled<32>(0), {}, false, ErrIdempotencyKeyRequired},
      {"zero deadline given", 1, StartOptions(), Key(1), {}, true, ErrDeadlineRejected},
      {"deadline passed", 1, StartOptions(), Key(1), t0, true, ErrDeadlineRejected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_RESULT_ERROR(
        service->RequestStartUntil(HandleOf(c.owner), c.key, c.options, c.deadline, c.given, t0),
        c.want);
  }
  EXPECT_TRUE(broker->LocalPending().empty());
}

// A repeat rebuilds the same canonical request and gets the stored operation,
// also after its deadline; one whose deadline moves the expiry collides.
TEST_F(ServiceTest, RepeatAfterDeadlineAnswersTheExistingOperation) {
  auto first = ASSERT_VALUE(
      service->RequestStartUntil(HandleOf(1), Key(1), StartOptions(), T(60000), true, t0));
  auto later = ASSERT_VALUE(
      service->RequestStartUntil(HandleOf(1), Key(1), StartOptions(), T(60000), true, T(61000)));
  EXPECT_TRUE(later.Duplicate);
  EXPECT_EQ(later.OperationRef, first.OperationRef);
  auto undated = ASSERT_VALUE(service->RequestStart(HandleOf(1), Key(1), StartOptions(), T(1000)));
  EXPECT_TRUE(undated.Duplicate);
  EXPECT_RESULT_ERROR(
      service->RequestStartUntil(HandleOf(1), Key(1), StartOptions(), T(70000), true, T(1000)),
      ErrIdempotencyCollision);
}

TEST_F(ServiceTest, PendingLocalShowsPromptsAndRejectsChangedAuthority) {
  const Accepted kept = Requested(1, 1);
  const Accepted changed = Requested(2, 1);
  AuthContext other = AgentContext(2);
  other.ConsentRecordHash = Filled<32>(0x45);
  authorizer.Set(other);

  auto prompts = ASSERT_VALUE(service->PendingLocal(T(1000)));
  ASSERT_EQ(prompts.size(), 1u);
  const LocalPrompt& p = prompts[0];
  EXPECT_EQ(p.OperationRef, kept.OperationRef);
  EXPECT_EQ(p.AgentPublicID, "123 456 789");
  EXPECT_EQ(p.AgentDisplayName, "Agent One");
  EXPECT_EQ(p.Fingerprint, "EIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRCEIRA");
  EXPECT_EQ(p.Profile, "maintenance");
  EXPECT_EQ(p.GrantVersion, 7u);
  EXPECT_EQ(p.ExpiresAt, T(300000));
  EXPECT_EQ(p.Requested, cspstartrequest::CanonicalOptions(StartOptions()));

  auto rejected = ASSERT_VALUE(service->Status(HandleOf(2), changed.OperationRef, T(1000)));
  EXPECT_EQ(rejected.State, cspstartrequest::kRejected);
  EXPECT_EQ(rejected.FailureCode, "AUTHORIZATION_CHANGED");

  EXPECT_RESULT_ERROR(service->PendingLocal(base::WallTime()), ErrPromptTimeRequired);
  EXPECT_RESULT_ERROR(service->PendingLocal(At(0)), ErrPromptTimeRequired);
}

TEST_F(ServiceTest, ApprovalAndStartRecheckTheAuthority) {
  // An effective capability the consent does not allow: rejected.
  const Accepted a = Requested(1, 1);
  cspstartapi::Options wider = StartOptions();
  wider.Capabilities = std::vector<std::string>{"root.shell"};
  EXPECT_RESULT_ERROR(service->ApproveLocal(a.OperationRef, wider, T(1)), ErrAuthorizationChanged);
  auto r = ASSERT_VALUE(service->Status(HandleOf(1), a.OperationRef, T(2)));
  EXPECT_EQ(r.State, cspstartrequest::kRejected);
  EXPECT_EQ(r.FailureCode, "AUTHORIZATION_CHANGED");

  // Approved, then the grant moves on before the start: cancelled.
  const Accepted b = Requested(1, 2);
  EXPECT_RESULT_ERROR(service->MarkStartingLocal(b.OperationRef, T(1)), ErrNotApproved);
  auto approved = ASSERT_VALUE(service->ApproveLocal(b.OperationRef, StartOptions(), T(1)));
  EXPECT_EQ(approved.State, cspstartrequest::kApproved);
  AuthContext moved = AgentContext(1);
  moved.GrantVersion = 8;
  authorizer.Set(moved);
  EXPECT_RESULT_ERROR(service->MarkStartingLocal(b.OperationRef, T(2)), ErrAuthorizationChanged);
  auto cancelled = ASSERT_VALUE(service->Status(HandleOf(1), b.OperationRef, T(3)));
  EXPECT_EQ(cancelled.State, cspstartrequest::kCancelled);
  EXPECT_EQ(cancelled.FailureCode, "AUTHORIZATION_CHANGED");

  EXPECT_RESULT_ERROR(service->ApproveLocal("op_AAAAAAAAAAAAAAAAAAAAAA", StartOptions(), T(1)),
                      ErrRequestUnavailable);
  EXPECT_RESULT_ERROR(service->ApproveLocal("op_bad", StartOptions(), T(1)), ErrOperationRef);
}

TEST_F(ServiceTest, AgentSeesAndCancelsOnlyItsOwnOperations) {
  const Accepted a = Requested(1, 1);
  ASSERT_TRUE(service->ApproveLocal(a.OperationRef, StartOptions(), T(1)));
  ASSERT_TRUE(service->MarkStartingLocal(a.OperationRef, T(2)));
  ASSERT_TRUE(service->MarkConnectedLocal(a.OperationRef, T(3)));
  auto connected = ASSERT_VALUE(service->Cancel(HandleOf(1), a.OperationRef, T(4)));
  EXPECT_EQ(connected.State, cspstartrequest::kConnected);
  auto events = ASSERT_VALUE(service->Events(HandleOf(1), a.OperationRef, 1, T(4)));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().State, cspstartrequest::kConnected);

  const Accepted b = Requested(1, 2);
  EXPECT_RESULT_ERROR(service->Cancel(HandleOf(2), b.OperationRef, T(4)), ErrOwnerRejected);
  EXPECT_RESULT_ERROR(service->Status(HandleOf(2), b.OperationRef, T(4)), ErrOwnerRejected);
  auto still = ASSERT_VALUE(service->Status(HandleOf(1), b.OperationRef, T(4)));
  EXPECT_EQ(still.State, cspstartrequest::kAwaitingUser);
  auto mine = ASSERT_VALUE(service->Cancel(HandleOf(1), b.OperationRef, T(5)));
  EXPECT_EQ(mine.State, cspstartrequest::kCancelled);

  // The handle is resolved before the reference is read.
  EXPECT_RESULT_ERROR(service->Status(HandleOf(1), "op_bad", T(5)), ErrOperationRef);
  EXPECT_RESULT_ERROR(service->Status(HandleOf(9), "op_bad", T(5)), ErrAttachmentRequired);
}

TEST(CapabilitySubset, Table) {
  using V = std::vector<std::string>;
  struct Case {
    V requested, allowed;
    bool want;
  };
  const Case cases[] = {
      {{"a"}, {"a", "b"}, true},  {{"a", "a"}, {"a"}, true},       {{"a", "b"}, {"a", "b"}, true},
      {{}, {"a"}, false},         {{"b", "a"}, {"a", "b"}, false}, {{"a"}, {"b", "a"}, false},
      {{"c"}, {"a", "b"}, false}, {{"ab"}, {"a", "b"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(capabilitySubset(c.requested, c.allowed), c.want);
}

TEST(ValidateContext, Table) {
  const base::WallTime now = At(kIssuedMS);
  auto valid = AgentContext(1);
  valid.ExpiresAt = *now.Add(std::chrono::seconds(1));
  EXPECT_FALSE(validateContext(valid, now));
  struct Case {
    const char* name;
    void (*mutate)(AuthContext&);
    base::Error want;
  };
  const Case cases[] = {
      {"zero attachment", [](AuthContext& c) { c.AttachmentID = {}; }, ErrContextRejected},
      {"bad public ID", [](AuthContext& c) { c.PublicID = cspidentity::PublicID(99); },
       ErrContextRejected},
      {"no name", [](AuthContext& c) { c.DisplayName.clear(); }, ErrContextRejected},
      {"zero grant", [](AuthContext& c) { c.GrantVersion = 0; }, ErrContextRejected},
      {"expired", [](AuthContext& c) { c.ExpiresAt = At(kIssuedMS); }, ErrContextRejected},
      {"no capabilities", [](AuthContext& c) { c.AllowedCapabilities.clear(); },
       ErrContextRejected},
      {"unsorted", [](AuthContext& c) { c.AllowedCapabilities = {"b", "a"}; },
       ErrContextCapabilities},
      {"empty entry", [](AuthContext& c) { c.AllowedCapabilities = {""}; }, ErrContextCapabilities},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthContext ctx = valid;
    c.mutate(ctx);
    EXPECT_ERROR(validateContext(ctx, now), c.want);
  }
}

}  // namespace
}  // namespace cspstartapi
