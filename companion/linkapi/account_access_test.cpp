// Calls of a session whose agent use is limited by a customer runtime lease.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "companion/cspcustomeraccess/owner_testing.h"
#include "companion/linkapi/service.h"
#include "companion/linkapi/service_testing.h"
#include "testkit/error_assert.h"

namespace linkapi {
namespace {

using cspcustomeraccess::LocalSession;

struct accountFixture {
  ServiceFixture f;
  std::shared_ptr<cspcustomeraccess::FakeLifetimeSource> source =
      std::make_shared<cspcustomeraccess::FakeLifetimeSource>();
  // The local person's agent flag turns off after this many reads.
  std::atomic<int> agentReads{1 << 30};

  std::shared_ptr<cspcustomeraccess::Owner> owner(bool agentRight) {
    cspcustomeraccess::LeaseFields fields;
    fields.source = source;
    fields.rights.Agent = agentRight;
    auto made = cspcustomeraccess::NewOwner(
        cspcustomeraccess::VerifiedLeaseTestPeer::Make(fields),
        LocalSession{{true, "interactive"}, "ABCDE-23456", true},
        [this]() -> base::Result<LocalSession> {
          const bool agent = agentReads.fetch_sub(1) > 0;
          return LocalSession{{agent, "interactive"}, "ABCDE-23456", true};
        });
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
  }
};

TEST(AccountAccess, LeaseDecides) {
  {
    accountFixture a;
    auto s = a.f.build();
    ASSERT_FALSE(s->BindCustomerRuntime(a.owner(true)));
    Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
    EXPECT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  }
  {
    accountFixture a;
    auto s = a.f.build();
    ASSERT_FALSE(s->BindCustomerRuntime(a.owner(false)));
    Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
    ASSERT_TRUE(r.Error);
    EXPECT_EQ(r.Error->Code, "ACCOUNT_AI_ACCESS_NOT_GRANTED");
    EXPECT_EQ(r.Error->Message, "KI-Zugriff durch die aktuelle Kontofreigabe nicht erlaubt.");
    EXPECT_EQ(r.Error->Effect, "not_executed");
    std::lock_guard lock(a.f.caller->Mu);
    EXPECT_TRUE(a.f.caller->Seen.empty());
  }
}

TEST(AccountAccess, WithdrawnWhileTheCallStarts) {
  // The first snapshot (which reads the local session twice: once for the
  // rights, once to see they are current) allows the agent; the agent context
  // that follows at once, before any watcher runs, reads a withdrawn one.
  accountFixture a;
  auto s = a.f.build();
  ASSERT_FALSE(s->BindCustomerRuntime(a.owner(true)));
  a.agentReads = 2;
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, "ACCOUNT_AI_ACCESS_NOT_GRANTED");
  EXPECT_EQ(r.Error->Message, "Aktuelle Kontofreigabe nicht verfügbar.");
}

TEST(AccountAccess, TheEndpointCallRunsUnderTheLeaseUntilTheCallReturns) {
  accountFixture a;
  auto s = a.f.build();
  ASSERT_FALSE(s->BindCustomerRuntime(a.owner(true)));
  base::Context seen = base::Context::Background();
  bool doneDuringCall = true;
  a.f.caller->Reply = [&](const base::Context& ctx, const testkit::NativeCallSeen&) {
    seen = ctx;
    doneDuringCall = ctx.Done();
    return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply());
  };
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(r.State, "completed") << (r.Error ? r.Error->Message : "");
  EXPECT_FALSE(doneDuringCall);
  // The caller was handed the lease's own context, which ends with the call.
  EXPECT_TRUE(seen.Done());
}

TEST(AccountAccess, BoundOnce) {
  accountFixture a;
  auto s = a.f.build();
  auto first = a.owner(true);
  ASSERT_FALSE(s->BindCustomerRuntime(first));
  accountFixture b;
  EXPECT_TRUE(
      testkit::IsError(s->BindCustomerRuntime(b.owner(false)), ErrCustomerRuntimeAlreadyBound));
  // The first owner still decides.
  Result r = s->Call(base::Context::Background(), ServiceFixture::call("companion_exec_read"));
  EXPECT_EQ(r.State, "completed");
}

}  // namespace
}  // namespace linkapi
