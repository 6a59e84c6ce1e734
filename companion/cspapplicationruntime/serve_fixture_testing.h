// Test support for serving committed channels (tests only): a supervisor
// boot that adopts the test login results, a host over it, a native caller
// that offers every optional role and records what it was asked, and the
// controller's end of the channel.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion/agentapi/schema.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/attachsupervisor/operation_journal_testing.h"
#include "companion/cspapplicationruntime/host.h"
#include "companion/cspapplicationruntime/host_testing.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "testkit/application_controller.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"

namespace cspapplicationruntime::testing {

using attachsupervisor::testing_util::LoginNow;
using attachsupervisor::testing_util::LoginSpec;

// What the collaborators were asked, in order.
class CallLog {
 public:
  void Add(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The native caller with every optional role; each role may be switched off
// by using RolelessCaller instead, and each may be told to fail.
class RoleCaller : public linkapi::Caller,
                   public NativeSessionOwner,
                   public nativeSessionBinder,
                   public bulkRootsProvider,
                   public nativeSessionWaitingCloser {
 public:
  RoleCaller(CallLog* log, std::shared_ptr<testkit::FakeNativeCaller> native)
      : log_(log), native_(std::move(native)) {}
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override {
    return native_->Call(ctx, requestID, category, deadline, request);
  }
  base::Error BindNativeSession(const NativeSessionBinding& binding) override {
    log_->Add("bind");
    bound = binding;
    if (onBind) onBind();
    return bindErr;
  }
  base::Result<NativeBulkRoots> BulkRoots(std::string_view sessionID, base::WallTime) override {
    log_->Add("roots " + std::string(sessionID));
    if (rootsErr) return base::Fail(rootsErr);
    return roots;
  }
  base::Error CloseSessionAndWait(std::string_view sessionID) override {
    log_->Add("close session " + std::string(sessionID));
    if (onClose) onClose();
    return closeErr;
  }

  base::Error bindErr;
  std::function<void()> onBind;  // runs while the native session is bound
  base::Error rootsErr;
  base::Error closeErr;
  std::function<void()> onClose;  // runs while the native session closes
  NativeBulkRoots roots{"/srv/source", "/srv/receive"};
  NativeSessionBinding bound;

 private:
  CallLog* log_;
  std::shared_ptr<testkit::FakeNativeCaller> native_;
};

// Lets every call pass and logs that it saw it.
class RecordingInterceptor final : public linkapi::OperationInterceptor {
 public:
  RecordingInterceptor(CallLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  linkapi::InterceptResult Intercept(const base::Context&, const linkapi::Call& call,
                                     linkapi::SystemTime, const linkapi::CallDeadline&) override {
    log_->Add("intercept " + name_ + " " + call.Operation);
    return {};
  }

 private:
  CallLog* log_;
  std::string name_;
};

class RecordingBulk final : public BulkTransfer {
 public:
  explicit RecordingBulk(CallLog* log) : log_(log) {}
  std::shared_ptr<cspapplication::BulkReceiver> Receiver() override { return nullptr; }
  std::shared_ptr<linkapi::OperationInterceptor> API() override {
    return std::make_shared<RecordingInterceptor>(log_, "bulk");
  }
  base::Error BindSender(Sender) override {
    log_->Add("bulk sender");
    return senderErr;
  }
  void Close() override { log_->Add("bulk close"); }
  base::Error senderErr;

 private:
  CallLog* log_;
};

class RecordingCatalog final : public EndpointCatalogManager {
 public:
  explicit RecordingCatalog(CallLog* log) : log_(log) {}
  base::Error Publish(const attachsupervisor::AttachmentID&,
                      const attachsupervisor::BootGeneration&, std::string_view endpoint,
                      std::string_view state, std::string_view reason, base::WallTime) override {
    log_->Add("publish " + std::string(endpoint) + " " + std::string(state) + " " +
              std::string(reason));
    return publishErr;
  }
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor() override {
    return std::make_shared<RecordingInterceptor>(log_, "catalog");
  }
  base::Error publishErr;

 private:
  CallLog* log_;
};

class RecordingReceipt final : public ReceiptHandle {
 public:
  explicit RecordingReceipt(CallLog* log) : log_(log) {}
  base::Error End(base::WallTime, std::string_view reason) override {
    log_->Add("receipt end " + std::string(reason));
    return endErr;
  }
  base::Error CloseIncomplete() override {
    log_->Add("receipt incomplete");
    return {};
  }
  std::string Path() const override { return "/receipts/r1"; }
  base::Error endErr;

 private:
  CallLog* log_;
};

class closableConn final : public attachsupervisor::ClosableConnection {
 public:
  explicit closableConn(std::shared_ptr<cspcarrier::Conn> c) : c_(std::move(c)) {}
  void Close() override { (void)c_->Close(); }

 private:
  std::shared_ptr<cspcarrier::Conn> c_;
};

// The native session identifier of the test login with `spec`.
inline std::string SessionIDOf(const LoginSpec& spec) {
  auto id = attachsupervisor::supervisorChannelID(
      attachsupervisor::testing_util::Filled<32>(spec.channel));
  return "link-" + base::EncodeBase64url(id.bytes());
}

// A valid local access session.
inline cspcustomeraccess::LocalSession LocalSessionOf(bool agent, std::string media, bool receipt) {
  cspcustomeraccess::LocalSession s;
  s.Policy.Agent = agent;
  s.Policy.Media = std::move(media);
  s.ConnectionLabel = "ABCDE-23456";
  s.ConnectionReceipt = receipt;
  return s;
}

class ServeFixture : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }

  // A new supervisor boot, caller and log.
  void Fresh() {
    sup.reset();
    log.Clear();
    unboundedGrant = false;
    shapeLogin = nullptr;
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, &journal, 1, nullptr,
        &loader, {}, cspapplication::NewResourceLedger);
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    attachsupervisor::LoginAdoptionTestPeer::SetLoginClock(*sup, clock);
    ASSERT_FALSE(sup->Start());
    native = std::make_shared<testkit::FakeNativeCaller>(SessionIDOf(spec));
    native->Now = [] {
      return linkapi::SystemTime(std::chrono::milliseconds(LoginNow().UnixMillis().value_or(0)));
    };
    caller = std::make_shared<RoleCaller>(&log, native);
  }

  HostConfig Config() {
    HostConfig c;
    c.Supervisor = sup;
    c.Caller = caller;
    c.EndpointID = "companion:000000001";
    c.Now = [] { return LoginNow(); };
    c.ActionPolicy = NoActionPolicy{};
    c.LocalAccess = NoLocalAccess{};
    c.Contracts = agentapi::ValidateContract;
    return c;
  }

  std::shared_ptr<Host> MakeHost(HostConfig c) {
    auto h = newHost("direct_companion", "companion", "companion", std::move(c));
    EXPECT_TRUE(h) << testkit::ErrorOf(h);
    return h ? *h : nullptr;
  }

  // The committed login result the controller's pair belongs to.
  csploginflow::ConnectedChannelResult Result(std::unique_ptr<csplogin::SecureChannel> secure) {
    auto r = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), spec);
    r.Authorization.EffectiveCapabilities = {"companion.desktop.capture", "exec",
                                             "session.control"};
    r.Authorization.Classifications = {{"companion.desktop.capture", "free_execution"},
                                       {"exec", "free_execution"},
                                       {"session.control", "free_execution"}};
    if (unboundedGrant) {
      r.Authorization.Lifetime = "until_local_revocation";
      r.Authorization.AuthorizationExpiryMS = 0;
    }
    if (shapeLogin) shapeLogin(r);
    r.Channel = std::move(secure);
    return r;
  }

  // Serves the test login on a fresh channel pair, on its own task.
  struct Serving {
    testkit::CommittedChannelPair pair;
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease;
    std::future<base::Error> result;
  };
  Serving Serve(Host& host, const base::Context& ctx, ReadinessObserver observer = nullptr,
                bool ownLease = true) {
    Serving s;
    auto pair = testkit::NewCommittedChannelPair();
    EXPECT_TRUE(pair) << testkit::ErrorOf(pair);
    s.pair = std::move(*pair);
    auto lease = sup->AcquireApplicationConnection(
        sup->BootGeneration(), attachsupervisor::CompanionSupervisorTestPeer::Ledger(*sup),
        std::make_shared<closableConn>(s.pair.CompanionConn));
    EXPECT_TRUE(lease) << testkit::ErrorOf(lease);
    s.lease = *lease;
    if (ownLease) {
      EXPECT_FALSE(s.lease->BindOwner(attachsupervisor::AttachmentID(
          attachsupervisor::testing_util::Filled<32>(spec.attachment))));
    }
    auto handoff =
        attachsupervisor::testing_util::Handoff(Result(std::move(s.pair.CompanionSecure)));
    s.result = std::async(std::launch::async, [&host, ctx, conn = s.pair.CompanionConn, handoff,
                                               lease = s.lease, observer] {
      base::Error err = hostTestPeer::ServeCommitted(host, ctx, conn, handoff, lease, observer);
      lease->finish();
      (void)conn->Close();  // as the host's Serve does once the task ends
      return err;
    });
    return s;
  }

  // Serve, returning once the host reports the channel ready.
  Serving ServeWhenReady(Host& host, const base::Context& ctx) {
    std::promise<void> ready;
    Serving s = Serve(host, ctx, [&ready] {
      ready.set_value();
      return base::Error();
    });
    ready.get_future().wait();
    return s;
  }

  // Nothing of the channel is left with the supervisor.
  void ExpectNothingHeld() {
    auto inv = sup->WaitingInventory();
    EXPECT_EQ(inv.LiveChannels, 0);
    EXPECT_EQ(inv.ApplicationRuntimes, 0);
    EXPECT_EQ(inv.PendingApplicationStreams, 0);
    EXPECT_EQ(inv.MobileOperationAdmissions, 0);
    EXPECT_EQ(sup->PendingApplicationConnections(), 0u);
  }

  std::shared_ptr<continuous::ManualClock> clock =
      std::make_shared<continuous::ManualClock>(1'000'000'000'000);
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::MemoryJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  LoginSpec spec;
  CallLog log;
  std::shared_ptr<testkit::FakeNativeCaller> native;
  std::shared_ptr<RoleCaller> caller;
  std::shared_ptr<Host> host;
  std::atomic<bool> channelGone{false};
  bool unboundedGrant = false;  // the login's grant lasts until local revocation
  // Changes the committed login result (capabilities, say) before it is served.
  std::function<void(csploginflow::ConnectedChannelResult&)> shapeLogin;
};

}  // namespace cspapplicationruntime::testing
