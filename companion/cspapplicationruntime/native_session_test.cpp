#include "companion/cspapplicationruntime/native_session.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/manual_clock.h"
#include "companion/cspapplicationruntime/fakes_testing.h"
#include "testkit/error_assert.h"

namespace cspapplicationruntime {
namespace {

using testing::FakeCustomerOwner;
using testing::FakeLocalAccess;

const base::WallTime kNow = base::WallTime::FromUnixMillis(1'800'000'000'000);
const base::WallTime kExpiry = base::WallTime::FromUnixMillis(1'800'000'000'000 + 3'600'000);
// Native session ids are 27 characters.
const std::string kSessionID = "ns_0123456789abcdefghijklmn";

// One binding's surroundings: clocks, contexts, boot signal and lifetime.
struct Fixture {
  base::ManualWallClock wall{kNow};
  base::ManualContinuousClock continuous;
  base::WorkerPool workers{1, 2};
  base::CancelableContext start = base::WithCancel(base::Context::Background());
  base::CancelableContext operations = base::WithCancel(base::Context::Background());
  std::shared_ptr<base::Signal> boot = std::make_shared<base::Signal>();
  std::shared_ptr<cspcontinuous::Limit> lifetime;

  Fixture() {
    auto limit = cspcontinuous::NewLimit(std::chrono::hours(8));
    EXPECT_TRUE(limit) << limit.error();
    if (limit) lifetime = *limit;
  }
  ~Fixture() {
    start.cancel();
    operations.cancel();
  }

  NativeSessionBindingConfig Config(NativeSessionRights rights = {NoCustomerRuntime{},
                                                                  NoLocalAccess{}}) {
    NativeSessionBindingConfig c;
    c.SessionID = kSessionID;
    c.ExpiresAt = kExpiry;
    c.Now = [this] { return wall.Now(); };
    c.Start = start.ctx;
    c.Operations = operations.ctx;
    c.Lifetime = lifetime;
    c.BootDone = boot;
    c.Rights = std::move(rights);
    c.Services = {&continuous.Timers(), &workers};
    return c;
  }
  NativeSessionBinding Make(NativeSessionRights rights = {NoCustomerRuntime{}, NoLocalAccess{}}) {
    auto b = NewNativeSessionBinding(Config(std::move(rights)));
    EXPECT_TRUE(b) << b.error();
    return b ? *b : NativeSessionBinding();
  }
};

// Notifies a signal when a context ends, so a test can wait on the end.
std::shared_ptr<base::Signal> EndOf(const base::Context& ctx) {
  auto s = std::make_shared<base::Signal>();
  ctx.OnEnd([s] { s->Notify(); });
  return s;
}

TEST(NativeSessionBinding, EmptyBinding) {
  NativeSessionBinding empty;
  EXPECT_TRUE(empty.Now().IsZero());
  EXPECT_FALSE(empty.SameSession(NativeSessionBinding()));
  EXPECT_FALSE(empty.SameSession(empty));
  EXPECT_TRUE(testkit::IsError(empty.ValidateForStart(), ErrNativeSessionUnavailable));
  EXPECT_TRUE(testkit::IsError(empty.ValidateForResources(), ErrNativeSessionUnavailable));
  EXPECT_TRUE(testkit::IsError(empty.ValidateForAgentStart(), ErrNativeSessionUnavailable));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(empty.AgentContext()), ErrNativeSessionUnavailable));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(empty.LocalValues()), ErrNativeSessionUnavailable));
  EXPECT_EQ(empty.String(), "Telvora committed native session [local]");
}

TEST(NativeSessionBinding, TextFormsNeverShowTheSession) {
  Fixture f;
  auto b = f.Make();
  EXPECT_EQ(b.String(), "Telvora committed native session [local]");
  std::ostringstream out;
  out << b;
  EXPECT_EQ(out.str(), b.String());
  EXPECT_EQ(::testing::PrintToString(b), b.String());
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(b.MarshalJSON()), ErrNativeSerialization));
  auto values = b.LocalValues();
  ASSERT_TRUE(values) << values.error();
  EXPECT_EQ(values->SessionID, kSessionID);
  EXPECT_EQ(values->ExpiresAt, kExpiry);
  EXPECT_EQ(values->Now(), kNow);
}

TEST(NativeSessionBinding, SameSessionIsTheSameRecord) {
  Fixture f;
  auto a = f.Make();
  auto copy = a;
  auto equal = f.Make();
  EXPECT_TRUE(a.SameSession(copy));
  EXPECT_FALSE(a.SameSession(equal));
  EXPECT_FALSE(a.SameSession(NativeSessionBinding()));
}

TEST(NativeSessionBinding, StartChecks) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, NativeSessionBindingConfig&)> change;
    base::Error want;
  };
  const Case cases[] = {
      {"live", [](Fixture&, NativeSessionBindingConfig&) {}, {}},
      {"no session id", [](Fixture&, NativeSessionBindingConfig& c) { c.SessionID.clear(); },
       ErrNativeSessionUnavailable},
      {"no expiry", [](Fixture&, NativeSessionBindingConfig& c) { c.ExpiresAt = {}; },
       ErrNativeSessionUnavailable},
      {"no clock", [](Fixture&, NativeSessionBindingConfig& c) { c.Now = nullptr; },
       ErrNativeSessionUnavailable},
      {"no start context", [](Fixture&, NativeSessionBindingConfig& c) { c.Start.reset(); },
       ErrNativeSessionUnavailable},
      {"no lifetime", [](Fixture&, NativeSessionBindingConfig& c) { c.Lifetime = nullptr; },
       ErrNativeSessionUnavailable},
      {"no operations context",
       [](Fixture&, NativeSessionBindingConfig& c) { c.Operations.reset(); },
       ErrNativeSessionUnavailable},
      {"no boot signal", [](Fixture&, NativeSessionBindingConfig& c) { c.BootDone = nullptr; },
       ErrNativeSessionUnavailable},
      {"start ended", [](Fixture& f, NativeSessionBindingConfig&) { f.start.cancel(); },
       ErrNativeSessionUnavailable},
      {"operations ended", [](Fixture& f, NativeSessionBindingConfig&) { f.operations.cancel(); },
       ErrNativeSessionUnavailable},
      {"boot ended", [](Fixture& f, NativeSessionBindingConfig&) { f.boot->Notify(); },
       ErrNativeSessionUnavailable},
      {"lifetime expired",
       [](Fixture& f, NativeSessionBindingConfig&) {
         (void)f.lifetime->Tighten(base::Duration(0));
       },
       cspcontinuous::ErrLifetimeExpired},
      {"expiry now", [](Fixture& f, NativeSessionBindingConfig&) { f.wall.Set(kExpiry); },
       ErrNativeSessionExpired},
      {"clock unavailable", [](Fixture& f, NativeSessionBindingConfig&) { f.wall.Set({}); },
       ErrNativeSessionExpired},
      {"already expired",
       [](Fixture&, NativeSessionBindingConfig& c) {
         c.ExpiresAt = base::WallTime::FromUnixMillis(1);
       },
       ErrNativeSessionExpired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto cfg = f.Config();
    c.change(f, cfg);
    auto b = NewNativeSessionBinding(cfg);
    ASSERT_TRUE(b) << b.error();
    const base::Error err = b->ValidateForStart();
    if (!c.want) {
      EXPECT_FALSE(err) << err;
    } else {
      EXPECT_TRUE(testkit::IsError(err, c.want));
      EXPECT_TRUE(testkit::IsError(b->ValidateForResources(), c.want));
      EXPECT_TRUE(testkit::IsError(b->ValidateForAgentStart(), c.want));
    }
  }
}

TEST(NativeSessionBinding, NowIsZeroOnceTheBootEnded) {
  Fixture f;
  auto b = f.Make();
  EXPECT_EQ(b.Now(), kNow);
  f.boot->Notify();
  EXPECT_TRUE(b.Now().IsZero());
  Fixture g;
  auto c = g.Make();
  g.operations.cancel();
  EXPECT_TRUE(c.Now().IsZero());
}

TEST(NativeSessionBinding, RestrictionIsAnExplicitChoice) {
  Fixture f;
  const NativeSessionRights refused[] = {
      {},
      {NoCustomerRuntime{}, {}},
      {{}, NoLocalAccess{}},
      {std::shared_ptr<CustomerRuntimeOwner>(), NoLocalAccess{}},
      {NoCustomerRuntime{}, cspcustomeraccess::LocalAccessReader()},
  };
  for (const auto& rights : refused) {
    EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(NewNativeSessionBinding(f.Config(rights))),
                                 ErrNativeRestrictionUnset));
  }
  // Declining both restrictions allows resources and agents while the
  // lifetime and expiry hold.
  auto b = f.Make({NoCustomerRuntime{}, NoLocalAccess{}});
  EXPECT_FALSE(b.ValidateForResources());
  EXPECT_FALSE(b.ValidateForAgentStart());
  f.wall.Set(kExpiry);
  EXPECT_TRUE(testkit::IsError(b.ValidateForAgentStart(), ErrNativeSessionExpired));
}

TEST(NativeSessionBinding, LocalAccessRights) {
  struct Case {
    bool agent;
    std::string media;
    bool resources;
    bool agentAllowed;
  };
  const Case cases[] = {
      {false, "view", false, false}, {false, "interactive", true, false},
      {true, "none", true, true},    {true, "view", true, true},
      {false, "none", false, false},  // not a valid policy
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.media + (c.agent ? " with agent" : ""));
    Fixture f;
    FakeLocalAccess local(c.agent, c.media);
    auto b = f.Make({NoCustomerRuntime{}, local.Reader()});
    const base::Error res = b.ValidateForResources();
    if (c.resources)
      EXPECT_FALSE(res) << res;
    else
      EXPECT_TRUE(testkit::IsError(res, ErrNativeResourcePermission));
    const base::Error agent = b.ValidateForAgentStart();
    if (c.agentAllowed)
      EXPECT_FALSE(agent) << agent;
    else
      EXPECT_TRUE(testkit::IsError(agent, ErrNativeAgentPermission));
  }
  Fixture f;
  FakeLocalAccess local(true, "view");
  local.SetLabel("bad");
  auto b = f.Make({NoCustomerRuntime{}, local.Reader()});
  EXPECT_TRUE(testkit::IsError(b.ValidateForResources(), ErrNativeResourcePermission));
  EXPECT_TRUE(testkit::IsError(b.ValidateForAgentStart(), ErrNativeAgentPermission));
}

TEST(NativeSessionBinding, CustomerOwnerRights) {
  const base::Error withdrawn = base::Error::Fixed("customer runtime proof rejected");
  struct Case {
    const char* name;
    bool agent;
    bool agentRight;
    bool files;
    bool snapshotFails;
    bool resources;
  };
  const Case cases[] = {
      {"agent", true, true, false, false, true},
      {"snapshot agent right only", false, true, false, false, true},
      {"files only", false, false, true, false, true},
      {"neither", false, false, false, false, false},
      {"snapshot fails", false, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto owner = std::make_shared<FakeCustomerOwner>();
    if (!c.agent) owner->agentErr = withdrawn;
    owner->rights.AgentAllowed = c.agentRight;
    owner->rights.MediaFilesAllowed = c.files;
    if (c.snapshotFails) owner->snapshotErr = withdrawn;
    // A local reader is present but the owner decides.
    FakeLocalAccess local(false, "view");
    auto b = f.Make({owner, local.Reader()});
    const base::Error res = b.ValidateForResources();
    if (c.resources)
      EXPECT_FALSE(res) << res;
    else
      EXPECT_TRUE(testkit::IsError(res, ErrNativeResourcePermission));
    const base::Error agent = b.ValidateForAgentStart();
    if (c.agent)
      EXPECT_FALSE(agent) << agent;
    else
      EXPECT_TRUE(testkit::IsError(agent, withdrawn));
  }
}

TEST(NativeSessionBinding, AgentContextEndsWithinOneTickOfWithdrawal) {
  Fixture f;
  FakeLocalAccess local(true, "view");
  auto b = f.Make({NoCustomerRuntime{}, local.Reader()});
  auto agent = b.AgentContext();
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_FALSE(agent->customerGoverned);
  auto ended = EndOf(agent->ctx);

  // Still allowed: the ticks pass and the context stays. Each tick's check
  // reads the local session once; wait for it so no check is in flight.
  const int reads = local.Reads();
  f.continuous.Advance(kAgentWatchInterval);
  local.WaitReads(reads + 1);
  f.continuous.Advance(kAgentWatchInterval);
  local.WaitReads(reads + 2);
  EXPECT_FALSE(agent->ctx.Done());
  local.Set(false, "view");
  // No check is due before the next tick.
  f.continuous.Advance(kAgentWatchInterval - std::chrono::milliseconds(1));
  EXPECT_FALSE(agent->ctx.Done());
  f.continuous.Advance(std::chrono::milliseconds(1));
  ASSERT_FALSE(ended->Wait(base::Context::Background()));
  EXPECT_TRUE(agent->ctx.Done());
  EXPECT_FALSE(f.operations.ctx.Done());
  agent->stop();
  EXPECT_EQ(f.continuous.Timers().PendingCount(), 0u);
}

TEST(NativeSessionBinding, AgentContextEndsWithTheBootAndTheStop) {
  {
    Fixture f;
    auto b = f.Make();
    auto agent = b.AgentContext();
    ASSERT_TRUE(agent) << agent.error();
    auto ended = EndOf(agent->ctx);
    f.boot->Notify();
    f.continuous.Advance(kAgentWatchInterval);
    ASSERT_FALSE(ended->Wait(base::Context::Background()));
    agent->stop();
  }
  {
    Fixture f;
    auto b = f.Make();
    auto agent = b.AgentContext();
    ASSERT_TRUE(agent) << agent.error();
    agent->stop();
    EXPECT_TRUE(agent->ctx.Done());
    EXPECT_EQ(f.continuous.Timers().PendingCount(), 0u);
    agent->stop();  // harmless again
  }
  {
    // The operations context ending ends the agent without a tick.
    Fixture f;
    auto b = f.Make();
    auto agent = b.AgentContext();
    ASSERT_TRUE(agent) << agent.error();
    f.operations.cancel();
    EXPECT_TRUE(agent->ctx.Done());
    agent->stop();
    EXPECT_EQ(f.continuous.Timers().PendingCount(), 0u);
  }
}

TEST(NativeSessionBinding, AgentContextUnderACustomerOwner) {
  Fixture f;
  auto owner = std::make_shared<FakeCustomerOwner>();
  auto b = f.Make({owner, NoLocalAccess{}});
  auto agent = b.AgentContext();
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_TRUE(agent->customerGoverned);
  auto ended = EndOf(agent->ctx);
  owner->SetAgentErr(base::Error::Fixed("customer runtime proof rejected"));
  f.continuous.Advance(kAgentWatchInterval);
  ASSERT_FALSE(ended->Wait(base::Context::Background()));
  agent->stop();
  EXPECT_EQ(owner->agentStops.load(), 1);

  const base::Error refused = base::Error::Fixed("customer runtime proof rejected");
  owner->SetAgentErr({});
  owner->agentContextErr = refused;
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(b.AgentContext()), refused));
  EXPECT_EQ(f.continuous.Timers().PendingCount(), 0u);
}

struct bothProviders : NativeSessionOwner, boundBulkRootsProvider, bulkRootsProvider {
  base::Result<NativeBulkRoots> BoundBulkRoots(const NativeSessionBinding&) override {
    ++bound;
    return NativeBulkRoots{"/s", "/r"};
  }
  base::Result<NativeBulkRoots> BulkRoots(std::string_view id, base::WallTime expiry) override {
    ++plain;
    lastID = std::string(id);
    lastExpiry = expiry;
    return NativeBulkRoots{"/s2", "/r2"};
  }
  int bound = 0;
  int plain = 0;
  std::string lastID;
  base::WallTime lastExpiry;
};

struct plainProvider : NativeSessionOwner, bulkRootsProvider {
  base::Result<NativeBulkRoots> BulkRoots(std::string_view id, base::WallTime expiry) override {
    lastID = std::string(id);
    lastExpiry = expiry;
    return NativeBulkRoots{"/s2", "/r2"};
  }
  std::string lastID;
  base::WallTime lastExpiry;
};

TEST(NativeSessionBinding, BulkRoots) {
  Fixture f;
  auto b = f.Make();
  bothProviders both;
  auto roots = nativeBulkRoots(&both, b);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(roots->Source, "/s");
  EXPECT_EQ(both.bound, 1);
  EXPECT_EQ(both.plain, 0);

  plainProvider plain;
  roots = nativeBulkRoots(&plain, b);
  ASSERT_TRUE(roots) << roots.error();
  EXPECT_EQ(roots->Receive, "/r2");
  EXPECT_EQ(plain.lastID, kSessionID);
  EXPECT_EQ(plain.lastExpiry, kExpiry);

  NativeSessionOwner neither;
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(nativeBulkRoots(&neither, b)), ErrNativeWorkspaceProvider));
  EXPECT_TRUE(
      testkit::IsError(testkit::ErrorOf(nativeBulkRoots(nullptr, b)), ErrNativeWorkspaceProvider));
  EXPECT_TRUE(testkit::IsError(testkit::ErrorOf(nativeBulkRoots(&both, NativeSessionBinding())),
                               ErrNativeSessionUnavailable));
  EXPECT_EQ(both.bound, 1);
}

}  // namespace
}  // namespace cspapplicationruntime

namespace cspapplicationruntime {
namespace {

// Agent contexts made and stopped from many tasks while the right is
// withdrawn: each ends once, every watcher is gone afterwards.
TEST(NativeSessionBindingRace, ManyAgentContextsEndOnWithdrawal) {
  Fixture f;
  FakeLocalAccess local(true, "interactive");
  auto b = f.Make({NoCustomerRuntime{}, local.Reader()});
  constexpr int kTasks = 16;
  std::vector<NativeAgentContext> agents(kTasks);
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kTasks; ++i) {
      tasks.emplace_back([&, i] {
        auto a = b.AgentContext();
        ASSERT_TRUE(a) << a.error();
        agents[i] = *a;
      });
    }
  }
  std::vector<std::shared_ptr<base::Signal>> ends;
  for (auto& a : agents) ends.push_back(EndOf(a.ctx));
  local.Set(false, "interactive");
  std::jthread ticker([&] {
    for (int i = 0; i < 3; ++i) f.continuous.Advance(kAgentWatchInterval);
  });
  {
    std::vector<std::jthread> stoppers;
    for (int i = 0; i < kTasks; ++i) {
      stoppers.emplace_back([&, i] {
        if (i % 2 == 0) agents[i].stop();
        ASSERT_FALSE(ends[i]->Wait(base::Context::Background()));
      });
    }
  }
  ticker.join();
  for (auto& a : agents) a.stop();
  EXPECT_EQ(f.continuous.Timers().PendingCount(), 0u);
}

}  // namespace
}  // namespace cspapplicationruntime
