// Serving a committed channel: a real supervisor adopts the test login, the
// host composes the channel and the controller speaks to it over a socket
// pair with the real secure channel.
#include <gtest/gtest.h>

#include "companion/cspapplication/media_scope.h"
#include "companion/cspapplicationruntime/serve_fixture_testing.h"
#include "companion/cspcustomeraccess/owner_testing.h"
#include "companion/cspwire/frame.h"
#include "companion/linkapi/call.h"

namespace cspapplicationruntime::testing {
namespace {

// A read of one process's output, waiting at most a minute of login time.
std::string ReadCall(std::string_view id) {
  return std::string(R"({"request_id":")") + std::string(id) +
         R"(","operation":"companion_exec_read","arguments":{"process_ref":"p-1"},)" +
         R"("deadline":{"kind":"controller_wait_until","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

// The peer's end of the session, as one mutating call.
std::string SessionEndCall(std::string_view id) {
  return std::string(R"({"request_id":")") + std::string(id) +
         R"(","operation":"session_end","arguments":{"reason":"done"},"idempotency_key":"key-session-end-0001",)" +
         R"("deadline":{"kind":"execute_by","unix_ms":)" +
         std::to_string(attachsupervisor::testing_util::kLoginNowMS + 60000) + "}}";
}

std::string CallState(const base::Result<cspapplication::Message>& m) {
  if (!m) return "error: " + std::string(m.error().Message());
  auto r = linkapi::ReadResult(base::AsString(m->Payload));
  if (!r) return "unreadable: " + std::string(base::AsString(m->Payload));
  return r->State + (r->Error ? " " + r->Error->Code + " " + r->Error->Message : "");
}

TEST_F(ServeFixture, ACallReachesTheNativeCallerAndItsAnswerComesBack) {
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(
        testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hello"]})"));
  };
  auto host = MakeHost(Config());
  ASSERT_TRUE(host);
  auto s = Serve(*host, base::Context::Background());
  auto answer =
      s.pair.Controller->Request("r1", cspapplication::MethodCall, base::AsBytes(ReadCall("r1")));
  EXPECT_EQ(CallState(answer), "completed");
  {
    std::lock_guard lock(native->Mu);
    ASSERT_EQ(native->Seen.size(), 1u)
        << (native->Refused.empty() ? "" : native->Refused[0].Message());
    EXPECT_EQ(native->Seen[0].Operation, "exec.read");
    EXPECT_EQ(native->Seen[0].Sequence, (std::uint64_t{1} << 20) + 1)
        << "the generation-1 base plus one";
  }
  s.pair.Controller->CloseWrite();
  base::Error err = s.result.get();
  EXPECT_TRUE(err) << "a closed transport is no normal end";
  ExpectNothingHeld();
}

TEST(NativeSequence, TheGenerationBoundsTheBase) {
  struct row {
    std::uint64_t generation;
    std::optional<std::uint64_t> base;
  };
  const std::vector<row> rows = {
      {0, std::nullopt},
      {1, std::uint64_t{1} << 20},
      {17592186044415, std::uint64_t{17592186044415} * 1048576},
      {17592186044416, std::nullopt},
      {UINT64_MAX, std::nullopt},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.generation);
    auto got = nativeSequenceBase(w.generation);
    if (!w.base) {
      EXPECT_RESULT_ERROR(got, ErrSequenceGeneration);
    } else {
      EXPECT_EQ(ASSERT_VALUE(got), *w.base);
    }
  }
}

TEST(NativeSessionID, IsLinkAndTheChannelInBase64url) {
  attachsupervisor::ChannelID id(attachsupervisor::testing_util::Filled<16>(0xFB));
  const std::string s = nativeSessionID(id);
  EXPECT_EQ(s.size(), 27u);
  EXPECT_EQ(s, "link--_v7-_v7-_v7-_v7-_v7-w");  // base64.urlsafe_b64encode(b"\\xfb" * 16)
}

const base::Error ErrInjected = base::Error::Fixed("injected failure");

// A connection receipt lifecycle whose writer logs to `log`.
std::shared_ptr<ConnectionReceiptLifecycle> RecordingLifecycle(CallLog* log,
                                                               base::Error beginErr = {},
                                                               base::Error endErr = {}) {
  ConnectionReceiptLifecycleConfig c;
  c.Enabled = true;
  c.Directory = "/receipts";
  c.PresentationAt = [](base::WallTime at) {
    ReceiptPresentation p;
    p.Status = "verified";
    p.IssuedAt = at;
    return p;
  };
  c.Begin = [log, beginErr,
             endErr](const ReceiptStart&) -> base::Result<std::shared_ptr<ReceiptHandle>> {
    log->Add("receipt begin");
    if (beginErr) return base::Fail(beginErr);
    auto h = std::make_shared<RecordingReceipt>(log);
    h->endErr = endErr;
    return std::shared_ptr<ReceiptHandle>(h);
  };
  return std::make_shared<ConnectionReceiptLifecycle>(std::move(c));
}

LocalAccessCallback LocalReader(cspcustomeraccess::LocalSession session) {
  return [session](const base::Context&, const attachsupervisor::CommittedApplicationBinding&)
             -> base::Result<cspcustomeraccess::LocalAccessReader> {
    return cspcustomeraccess::LocalAccessReader(
        [session]() -> base::Result<cspcustomeraccess::LocalSession> { return session; });
  };
}

// A customer runtime owner on a lease whose local lifetime the test runs out.
struct CustomerLease {
  std::shared_ptr<cspcustomeraccess::FakeLifetimeSource> source =
      std::make_shared<cspcustomeraccess::FakeLifetimeSource>();
  CustomerRuntimeCallback Callback() {
    return [src = source](auto&&...) -> base::Result<std::shared_ptr<cspcustomeraccess::Owner>> {
      cspcustomeraccess::LeaseFields f;
      f.source = src;
      auto session = LocalSessionOf(true, "interactive", false);
      return cspcustomeraccess::NewOwner(
          cspcustomeraccess::VerifiedLeaseTestPeer::Make(f), session,
          [session]() -> base::Result<cspcustomeraccess::LocalSession> { return session; });
    };
  }
};

// Every way a preparation can fail before serving: the text or stage the
// caller sees, what the collaborators were asked (clean-ups included, in
// their order), and nothing left with the supervisor.
TEST_F(ServeFixture, APreparationFailureAtEveryStepIsUndone) {
  struct row {
    std::string name;
    std::function<void(ServeFixture&, HostConfig&)> arrange;
    base::Error want;  // the identity seen; ErrPreparationFailed with `stage`
    std::string stage;
    std::vector<std::string> calls;  // "S" stands for the native session id
    bool ownLease = true;
    bool failObserver = false;
    std::uint64_t generation = 1;
  };
  const auto bulk = [](ServeFixture& f, HostConfig& c, base::Error senderErr = {}) {
    c.Bulk = [&f, senderErr](
                 const NativeBulkRoots& roots) -> base::Result<std::shared_ptr<BulkTransfer>> {
      f.log.Add("bulk open " + roots.Source + " " + roots.Receive);
      auto b = std::make_shared<RecordingBulk>(&f.log);
      b->senderErr = senderErr;
      return std::shared_ptr<BulkTransfer>(b);
    };
  };
  const std::vector<row> rows = {
      {"a login whose lease names no owner",
       nullptr,
       attachsupervisor::ErrLoginPendingOwner,
       "",
       {},
       false},
      {"the action policy fails",
       [](ServeFixture&, HostConfig& c) {
         c.ActionPolicy = ActionPolicyCallback(
             [](const base::Context&, const base::Context&,
                const attachsupervisor::CommittedApplicationBinding&)
                 -> base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> {
               return base::Fail(ErrInjected);
             });
       },
       ErrInjected,
       "",
       {}},
      {"the local access reader is unavailable",
       [](ServeFixture&, HostConfig& c) {
         c.LocalAccess = LocalAccessCallback(
             [](const base::Context&, const attachsupervisor::CommittedApplicationBinding&)
                 -> base::Result<cspcustomeraccess::LocalAccessReader> {
               return base::Fail(ErrInjected);
             });
       },
       ErrLocalSessionPolicy,
       "",
       {}},
      {"the local session is invalid",
       [](ServeFixture&, HostConfig& c) {
         auto bad = LocalSessionOf(true, "view", false);
         bad.ConnectionLabel = "abc";
         c.LocalAccess = LocalReader(bad);
       },
       ErrLocalSessionPolicy,
       "",
       {}},
      {"the customer runtime fails",
       [](ServeFixture&, HostConfig& c) {
         c.CustomerRuntime =
             [](auto&&...) -> base::Result<std::shared_ptr<cspcustomeraccess::Owner>> {
           return base::Fail(ErrInjected);
         };
       },
       ErrPreparationFailed,
       "customer",
       {}},
      {"a chosen receipt on a host without receipts",
       [](ServeFixture&, HostConfig& c) {
         c.LocalAccess = LocalReader(LocalSessionOf(true, "view", true));
       },
       ErrPreparationFailed,
       "receipt_ready",
       {}},
      {"a chosen receipt the host cannot open",
       [](ServeFixture&, HostConfig& c) {
         c.LocalAccess = LocalReader(LocalSessionOf(true, "view", true));
         c.ConnectionReceipt =
             [](auto&&...) -> base::Result<std::shared_ptr<ConnectionReceiptLifecycle>> {
           return std::shared_ptr<ConnectionReceiptLifecycle>();
         };
       },
       ErrPreparationFailed,
       "receipt_ready",
       {}},
      {"binding the native session fails",
       [](ServeFixture& f, HostConfig&) { f.caller->bindErr = ErrInjected; },
       ErrPreparationFailed,
       "native_bind",
       {"bind", "close session S"}},
      {"the bulk roots fail",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         f.caller->rootsErr = ErrInjected;
       },
       ErrPreparationFailed,
       "native_roots",
       {"bind", "roots S", "close session S"}},
      {"no receive store",
       [](ServeFixture& f, HostConfig& c) {
         c.Bulk = [&f](const NativeBulkRoots&) -> base::Result<std::shared_ptr<BulkTransfer>> {
           f.log.Add("bulk open");
           return std::shared_ptr<BulkTransfer>();
         };
       },
       ErrPreparationFailed,
       "native_roots",
       {"bind", "roots S", "bulk open", "close session S"}},
      {"publishing the availability fails",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         auto catalog = std::make_shared<RecordingCatalog>(&f.log);
         catalog->publishErr = ErrInjected;
         c.EndpointCatalog = catalog;
       },
       ErrPreparationFailed,
       "service",
       {"bind", "roots S", "bulk open /srv/source /srv/receive",
        "publish companion available transport_restored", "bulk close", "close session S"}},
      {"binding the bulk sender fails",
       [&](ServeFixture& f, HostConfig& c) { bulk(f, c, ErrInjected); },
       ErrPreparationFailed,
       "server",
       {"bind", "roots S", "bulk open /srv/source /srv/receive", "bulk sender", "bulk close",
        "close session S"}},
      {"the readiness observer fails",
       [&](ServeFixture& f, HostConfig& c) { bulk(f, c); },
       ErrPreparationFailed,
       "server",
       {"bind", "roots S", "bulk open /srv/source /srv/receive", "bulk sender", "observer",
        "bulk close", "close session S"},
       true,
       true},
      {"the receipt cannot begin",
       [](ServeFixture& f, HostConfig& c) {
         c.LocalAccess = LocalReader(LocalSessionOf(true, "view", true));
         c.ConnectionReceipt =
             [&f](auto&&...) -> base::Result<std::shared_ptr<ConnectionReceiptLifecycle>> {
           return RecordingLifecycle(&f.log, ErrInjected);
         };
       },
       ErrPreparationFailed,
       "receipt_ready",
       {"bind", "receipt begin", "close session S"}},
      {"the customer lease ends before the service takes it",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         auto lease = std::make_shared<CustomerLease>();
         c.CustomerRuntime = lease->Callback();
         f.caller->onBind = [lease] { lease->source->Set(std::chrono::seconds(61)); };
       },
       cspcustomeraccess::ErrLeaseEnded,
       "",
       {"bind", "roots S", "bulk open /srv/source /srv/receive", "bulk close", "close session S"}},
      {"the ledger has no room for another channel",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         c.CustomerRuntime =
             [&f](auto&&...) -> base::Result<std::shared_ptr<cspcustomeraccess::Owner>> {
           auto ledger = hostTestPeer::Ledger(*f.host);
           for (std::uint8_t i = 0; i < 16; ++i) {
             EXPECT_FALSE(ledger->RegisterBoundChannel(
                 attachsupervisor::ChannelKey(attachsupervisor::testing_util::Filled<32>(0x10 + i)),
                 attachsupervisor::testing_util::Filled<32>(0x80 + i / 2)));
           }
           return std::shared_ptr<cspcustomeraccess::Owner>();
         };
       },
       ErrPreparationFailed,
       "server",
       {"bind", "roots S", "bulk open /srv/source /srv/receive", "bulk close", "close session S"}},
      {"the channel already has a runtime with the supervisor",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         c.CustomerRuntime =
             [&f](const auto&, const auto&, const auto&,
                  const attachsupervisor::CommittedApplicationBinding& b,
                  const auto&) -> base::Result<std::shared_ptr<cspcustomeraccess::Owner>> {
           f.log.Add("runtime elsewhere");
           EXPECT_FALSE(f.sup->RegisterApplicationRuntime(
               b.AttachmentID, b.ChannelID,
               std::make_shared<attachsupervisor::FakeRuntime>(b.Handle)));
           return std::shared_ptr<cspcustomeraccess::Owner>();
         };
       },
       ErrPreparationFailed,
       "server",
       {"runtime elsewhere", "bind", "roots S", "bulk open /srv/source /srv/receive", "bulk sender",
        "bulk close", "close session S"}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    spec = LoginSpec{};
    spec.generation = w.generation;
    Fresh();
    HostConfig c = Config();
    if (w.arrange) w.arrange(*this, c);
    auto host = MakeHost(c);
    ASSERT_TRUE(host);
    ServeFixture::host = host;
    ReadinessObserver observer;
    if (w.failObserver) {
      observer = [this] {
        log.Add("observer");
        return ErrInjected;
      };
    }
    auto s = Serve(*host, base::Context::Background(), observer, w.ownLease);
    base::Error err = s.result.get();
    EXPECT_TRUE(base::Is(err, w.want)) << err.Message();
    EXPECT_EQ(PreparationFailureStage(err), w.stage);
    std::vector<std::string> want;
    for (std::string call : w.calls) {
      if (auto at = call.find(" S"); at != std::string::npos)
        call.replace(at + 1, 1, SessionIDOf(spec));
      want.push_back(call);
    }
    EXPECT_EQ(log.Calls(), want);
    ExpectNothingHeld();
  }
}

// How a served channel ends: the result, the receipt's end and what the
// supervisor is left with.
TEST_F(ServeFixture, TheEndOfAServedChannelIsToldOnce) {
  struct row {
    std::string name;
    std::function<void(ServeFixture&, Serving&, const base::CancelFunc&)> end;
    bool ok;           // empty result
    base::Error also;  // a failure the result holds as well
    std::vector<std::string> receipt;
    bool closeFails = false;
    bool closeChannelFails = false;
  };
  const std::vector<row> rows = {
      {"the supervisor closes the channel",
       [](ServeFixture& f, Serving& s, const base::CancelFunc&) {
         f.channelGone = true;
         auto m = s.pair.Controller->Request("end", cspapplication::MethodCall,
                                             base::AsBytes(SessionEndCall("end")));
         EXPECT_FALSE(m) << "the channel closes before the answer";
       },
       false,
       cspapplication::ErrChannelClosedLocally,
       {"receipt begin", "receipt end transport_closed"}},
      {"the normal end cannot be recorded",
       [](ServeFixture& f, Serving& s, const base::CancelFunc&) {
         // The supervisor closes the channel after serving, before the
         // normal end is recorded.
         f.caller->onClose = [&f] {
           EXPECT_FALSE(f.sup->CloseChannel(
               attachsupervisor::AttachmentID(
                   attachsupervisor::testing_util::Filled<32>(f.spec.attachment)),
               attachsupervisor::supervisorChannelID(
                   attachsupervisor::testing_util::Filled<32>(f.spec.channel)),
               LoginNow()));
         };
         auto m = s.pair.Controller->Request("end", cspapplication::MethodCall,
                                             base::AsBytes(SessionEndCall("end")));
         EXPECT_EQ(CallState(m), "completed");
       },
       false,
       attachsupervisor::ErrChannelClose,
       {"receipt begin", "receipt incomplete"},
       false,
       true},
      {"the peer ends the session",
       [](ServeFixture&, Serving& s, const base::CancelFunc&) {
         auto m = s.pair.Controller->Request("end", cspapplication::MethodCall,
                                             base::AsBytes(SessionEndCall("end")));
         EXPECT_EQ(CallState(m), "completed");
       },
       true,
       {},
       {"receipt begin", "receipt end normal_session_end"}},
      {"the peer goes away",
       [](ServeFixture&, Serving& s, const base::CancelFunc&) { s.pair.Controller->CloseWrite(); },
       false,
       {},
       {"receipt begin", "receipt end transport_closed"}},
      {"serving is cancelled",
       [](ServeFixture&, Serving&, const base::CancelFunc& cancel) { cancel(); },
       false,
       {},
       {"receipt begin", "receipt end context_cancelled"}},
      {"the native session does not close",
       [](ServeFixture&, Serving& s, const base::CancelFunc&) { s.pair.Controller->CloseWrite(); },
       false,
       ErrInjected,
       {"receipt begin", "receipt incomplete"},
       true},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    Fresh();
    if (w.closeFails) caller->closeErr = ErrInjected;
    channelGone = false;
    native->Reply = [this](const base::Context&, const testkit::NativeCallSeen&) {
      if (channelGone) {
        auto id = attachsupervisor::AttachmentID(
            attachsupervisor::testing_util::Filled<32>(spec.attachment));
        auto channel = attachsupervisor::supervisorChannelID(
            attachsupervisor::testing_util::Filled<32>(spec.channel));
        EXPECT_FALSE(sup->EndChannelSession(id, channel, LoginNow()));
      }
      return base::Result<std::string>(testkit::FakeNativeCaller::CompletedReply());
    };
    HostConfig c = Config();
    c.LocalAccess = LocalReader(LocalSessionOf(true, "view", true));
    c.ConnectionReceipt =
        [this](auto&&...) -> base::Result<std::shared_ptr<ConnectionReceiptLifecycle>> {
      return RecordingLifecycle(&log);
    };
    host = MakeHost(c);
    ASSERT_TRUE(host);
    auto ctx = base::WithCancel(base::Context::Background());
    auto s = ServeWhenReady(*host, ctx.ctx);
    w.end(*this, s, ctx.cancel);
    base::Error err = s.result.get();
    EXPECT_EQ(!err, w.ok) << err.Message();
    if (w.also) {
      EXPECT_TRUE(base::Is(err, w.also)) << err.Message();
    }
    std::vector<std::string> receipt;
    for (const auto& call : log.Calls()) {
      if (call.rfind("receipt", 0) == 0) receipt.push_back(call);
    }
    EXPECT_EQ(receipt, w.receipt);
    ExpectNothingHeld();
  }
}

// Channels composed as the host chose serve, and what they were composed of.
TEST_F(ServeFixture, ChannelsServeAsComposed) {
  struct row {
    std::string name;
    std::function<void(ServeFixture&, HostConfig&)> arrange;
    std::vector<std::string> calls;  // up to serving and one call; "S" is the native session id
    std::string callState = "completed";                        // how the call ends (its start)
    std::chrono::milliseconds session = std::chrono::hours(1);  // the native session's span
  };
  const auto bulk = [](ServeFixture& f, HostConfig& c) {
    c.Bulk = [&f](const NativeBulkRoots& roots) -> base::Result<std::shared_ptr<BulkTransfer>> {
      f.log.Add("bulk open " + roots.Source + " " + roots.Receive);
      return std::shared_ptr<BulkTransfer>(std::make_shared<RecordingBulk>(&f.log));
    };
  };
  const std::vector<row> rows = {
      {"no restriction chosen", nullptr, {"bind"}},
      {"a grant without expiry: 8 hours of maintenance time",
       [](ServeFixture& f, HostConfig&) { f.unboundedGrant = true; },
       {"bind"},
       "completed",
       std::chrono::hours(8)},
      {"an action policy callback that chooses none",
       [](ServeFixture&, HostConfig& c) {
         c.ActionPolicy = ActionPolicyCallback(
             [](const base::Context&, const base::Context&,
                const attachsupervisor::CommittedApplicationBinding&)
                 -> base::Result<std::shared_ptr<cspapplicationlink::CallActionPolicy>> {
               return nullptr;
             });
       },
       {"bind"}},
      {"bulk transfer on the native roots, its API after the host's interceptor",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         c.Interceptor = std::make_shared<RecordingInterceptor>(&f.log, "host");
       },
       {"bind", "roots S", "bulk open /srv/source /srv/receive", "bulk sender",
        "intercept host companion_exec_read", "intercept bulk companion_exec_read"}},
      {"media view without agent right: no bulk transfer",
       [&](ServeFixture& f, HostConfig& c) {
         bulk(f, c);
         c.LocalAccess = LocalReader(LocalSessionOf(false, "view", false));
       },
       {"bind"},
       "failed LOCAL_AI_ACCESS_NOT_GRANTED"},
      {"an availability that did not change",
       [](ServeFixture& f, HostConfig& c) {
         auto catalog = std::make_shared<RecordingCatalog>(&f.log);
         catalog->publishErr = base::Wrap(ErrAvailabilityUnchanged, "publish");
         c.EndpointCatalog = catalog;
       },
       {"bind", "publish companion available transport_restored",
        "intercept catalog companion_exec_read"}},
      {"the host's interceptor before the endpoint catalog's",
       [](ServeFixture& f, HostConfig& c) {
         c.EndpointCatalog = std::make_shared<RecordingCatalog>(&f.log);
         c.Interceptor = std::make_shared<RecordingInterceptor>(&f.log, "host");
       },
       {"bind", "publish companion available transport_restored",
        "intercept host companion_exec_read", "intercept catalog companion_exec_read"}},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    Fresh();
    native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
      return base::Result<std::string>(
          testkit::FakeNativeCaller::CompletedReply(R"({"lines":[]})"));
    };
    HostConfig c = Config();
    if (w.arrange) w.arrange(*this, c);
    host = MakeHost(c);
    ASSERT_TRUE(host);
    auto s = ServeWhenReady(*host, base::Context::Background());
    auto discovery = s.pair.Controller->Request("d1", cspapplication::MethodDiscovery,
                                                base::AsBytes(testkit::DiscoveryRequestPayload()));
    ASSERT_TRUE(discovery) << testkit::ErrorOf(discovery);
    EXPECT_EQ(discovery->Kind, cspapplication::KindResponse);
    auto answer =
        s.pair.Controller->Request("r1", cspapplication::MethodCall, base::AsBytes(ReadCall("r1")));
    EXPECT_EQ(CallState(answer).substr(0, w.callState.size()), w.callState) << CallState(answer);
    std::vector<std::string> want;
    for (std::string call : w.calls) {
      if (auto at = call.find(" S"); at != std::string::npos)
        call.replace(at + 1, 1, SessionIDOf(spec));
      want.push_back(call);
    }
    EXPECT_EQ(log.Calls(), want);
    // The native session ends with the channel's authorization.
    auto values = caller->bound.LocalValues();
    ASSERT_TRUE(values) << testkit::ErrorOf(values);
    EXPECT_EQ(values->SessionID, SessionIDOf(spec));
    EXPECT_EQ(values->SessionID.size(), 27u);
    EXPECT_EQ(values->ExpiresAt, ASSERT_VALUE(LoginNow().Add(w.session)));
    s.pair.Controller->CloseWrite();
    EXPECT_TRUE(s.result.get());
    ExpectNothingHeld();
  }
}

TEST_F(ServeFixture, TheEndOfTheCustomerLeaseEndsTheChannelAsExpired) {
  CustomerLease lease;
  HostConfig c = Config();
  c.CustomerRuntime = lease.Callback();
  host = MakeHost(c);
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());
  auto discovery = s.pair.Controller->Request("d1", cspapplication::MethodDiscovery,
                                              base::AsBytes(testkit::DiscoveryRequestPayload()));
  ASSERT_TRUE(discovery) << testkit::ErrorOf(discovery);
  lease.source->Set(std::chrono::seconds(61));
  base::Error err = s.result.get();
  EXPECT_TRUE(base::Is(err, ErrAuthorizationExpired)) << err.Message();
  ExpectNothingHeld();
}

// Offers bound bulk roots but cannot bind the native session.
class UnboundRootsCaller final : public linkapi::Caller,
                                 public NativeSessionOwner,
                                 public boundBulkRootsProvider {
 public:
  base::Result<std::string> Call(const base::Context&, std::string_view, std::string_view,
                                 linkapi::SystemTime, std::string_view) override {
    return base::Fail("not called");
  }
  base::Result<NativeBulkRoots> BoundBulkRoots(const NativeSessionBinding&) override {
    return NativeBulkRoots{"/srv/source", "/srv/receive"};
  }
};

TEST_F(ServeFixture, ACustomerRuntimeNeedsANativeSessionBinder) {
  for (bool customer : {true, false}) {
    SCOPED_TRACE(customer ? "with a customer runtime" : "without");
    Fresh();
    CustomerLease lease;
    HostConfig c = Config();
    c.Caller = std::make_shared<UnboundRootsCaller>();
    if (customer) c.CustomerRuntime = lease.Callback();
    host = MakeHost(c);
    ASSERT_TRUE(host);
    auto s = Serve(*host, base::Context::Background());
    if (customer) {
      base::Error err = s.result.get();
      EXPECT_TRUE(base::Is(err, ErrPreparationFailed)) << err.Message();
      EXPECT_EQ(PreparationFailureStage(err), "native_bind");
    } else {
      auto discovery = s.pair.Controller->Request(
          "d1", cspapplication::MethodDiscovery, base::AsBytes(testkit::DiscoveryRequestPayload()));
      EXPECT_TRUE(discovery) << testkit::ErrorOf(discovery);
      s.pair.Controller->CloseWrite();
      EXPECT_TRUE(s.result.get());
    }
    ExpectNothingHeld();
  }
}

class RecordingMediaOwner final : public cspapplication::MediaScopeOwner {
 public:
  base::Error CloseScope(const base::Context&, const attachsupervisor::ChannelKey&) override {
    closed.set_value();
    return {};
  }
  std::promise<void> closed;
};

// A newer login of the same attachment supersedes a served channel: the
// channel stops reading, the call still running is cancelled when the drain
// deadline passes, the media it started are stopped and the channel ends.
TEST_F(ServeFixture, ASupersededChannelDrainsAndStopsItsMedia) {
  auto media = std::make_shared<RecordingMediaOwner>();
  std::promise<void> callStarted;
  native->Reply = [&](const base::Context& ctx,
                      const testkit::NativeCallSeen&) -> base::Result<std::string> {
    callStarted.set_value();
    (void)ctx.WaitFor(std::chrono::hours(1));
    return base::Fail(ctx.Err());
  };
  HostConfig c = Config();
  c.MediaSignal = [media](
                      const base::Context& ctx, const attachsupervisor::ChannelKey& key,
                      const cspapplication::MediaSignalRequest& req) -> base::Result<base::Bytes> {
    if (req.Action == "start") {
      if (auto err = cspapplication::RegisterMediaScopeOwner(ctx, media, key))
        return base::Fail(err);
    }
    const std::string answer = R"({"stream_id":")" + req.StreamID + R"(","kind":")" + req.Kind +
                               R"(","state":"answer","sdp":"v=0","codec":")" + req.Codec +
                               R"(","hardware":false})";
    return base::Bytes(answer.begin(), answer.end());
  };
  host = MakeHost(c);
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());

  const std::string start =
      R"({"action":"start","stream_id":"00112233445566778899aabbccddeeff",)"
      R"("kind":"video","sdp":"v=0","codec":"vp8","capture":"native-pipewire",)"
      R"("fps":30,"bitrate_mbps":8})";
  auto started =
      s.pair.Controller->Request("m1", cspapplication::MethodMediaSignal, base::AsBytes(start));
  if (!started) {
    s.pair.Controller->Close();
    FAIL() << s.result.get().Message();
  }
  EXPECT_EQ(started->Kind, cspapplication::KindResponse) << base::AsString(started->Payload);
  ASSERT_FALSE(s.pair.Controller->SendRequest("r1", cspapplication::MethodCall,
                                              base::AsBytes(ReadCall("r1"))));
  callStarted.get_future().wait();

  LoginSpec next = spec;
  next.generation = 2;
  next.channel = 0x43;
  auto successor = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), next);
  successor.Authorization = Result(nullptr).Authorization;
  auto adopted = sup->AdoptCommittedLogin(
      attachsupervisor::testing_util::Handoff(std::move(successor)), LoginNow(), nullptr);
  ASSERT_TRUE(adopted) << testkit::ErrorOf(adopted);

  base::Error err = attachsupervisor::testing_util::Watchdog(s.result, "the superseded channel");
  // The server's drain deadline and the channel's cancellation of its
  // operations fall due at the same moment; either may end it, and when the
  // cancelled call is over first the drain itself completes.
  EXPECT_TRUE(base::Is(err, cspapplication::ErrPredecessorDrainDeadline) ||
              base::Is(err, base::ErrCanceled) ||
              base::Is(err, cspapplication::ErrPredecessorDrained))
      << err.Message();
  media->closed.get_future().wait();
  EXPECT_EQ(sup->WaitingInventory().ApplicationRuntimes, 0);
}

// Holds the end of a channel where the server's failure handling tells the
// service about it: by then the server has closed its connection and has
// still to close its binding in the handle registry.
class HeldChannelEnd final : public linkapi::OperationInterceptor,
                             public linkapi::ChannelLifecycleObserver {
 public:
  linkapi::InterceptResult Intercept(const base::Context&, const linkapi::Call&,
                                     linkapi::SystemTime, const linkapi::CallDeadline&) override {
    return {};
  }
  void ChannelClosed(const linkapi::ApplicationBinding&) override {
    entered.Notify();
    release.Wait(base::Context::Background());
  }
  base::Signal entered;
  base::Signal release;
};

// A controller whose connection died logs in again. The rekey drains the old
// channel holding the supervisor's lock and the handle registry's, while the
// old channel's own failure is on its way to close its binding through that
// registry: the rekey must not wait for that failure, nor it for the rekey.
TEST_F(ServeFixture, ARekeyOverAChannelThatIsFailingDoesNotWaitForIt) {
  auto held = std::make_shared<HeldChannelEnd>();
  HostConfig c = Config();
  c.Interceptor = held;
  host = MakeHost(c);
  ASSERT_TRUE(host);
  auto s = ServeWhenReady(*host, base::Context::Background());
  s.pair.Controller->Close();
  held->entered.Wait(base::Context::Background());

  LoginSpec next = spec;
  next.generation = 2;
  next.channel = 0x43;
  auto successor = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), next);
  successor.Authorization = Result(nullptr).Authorization;
  auto adoption = std::async(std::launch::async, [&] {
    return sup->AdoptCommittedLogin(attachsupervisor::testing_util::Handoff(std::move(successor)),
                                    LoginNow(), nullptr);
  });
  auto adopted = attachsupervisor::testing_util::Watchdog(adoption, "the rekey");
  ASSERT_TRUE(adopted) << testkit::ErrorOf(adopted);
  held->release.Notify();

  base::Error err = attachsupervisor::testing_util::Watchdog(s.result, "the failing channel");
  EXPECT_TRUE(base::Is(err, cspwire::ErrFrameHeaderUnavailable)) << err.Message();
  EXPECT_EQ(sup->WaitingInventory().ApplicationRuntimes, 0);
}

}  // namespace
}  // namespace cspapplicationruntime::testing
