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
#include "companion/cspapplicationruntime/native_session.h"
#include "companion/cspapplicationruntime/preparation.h"
#include "companion/cspapplicationruntime/receipt.h"
#include "companion/cspcarrier/conn.h"
#include "companion/linkapi/call.h"
#include "testkit/application_controller.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"

namespace cspapplicationruntime::testing {

using attachsupervisor::testing_util::LoginNow;
using attachsupervisor::testing_util::LoginSpec;

// What the collaborators were asked, in order.
class CallLog {
 public:
  void Add(std::string s);
  std::vector<std::string> Calls();
  void Clear();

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
  RoleCaller(CallLog* log, std::shared_ptr<testkit::FakeNativeCaller> native);
  ~RoleCaller() override;
  base::Result<std::string> Call(const base::Context& ctx, std::string_view requestID,
                                 std::string_view category, linkapi::SystemTime deadline,
                                 std::string_view request) override;
  base::Error BindNativeSession(const NativeSessionBinding& binding) override;
  base::Result<NativeBulkRoots> BulkRoots(std::string_view sessionID, base::WallTime) override;
  base::Error CloseSessionAndWait(std::string_view sessionID) override;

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
                                     linkapi::SystemTime, const linkapi::CallDeadline&) override;

 private:
  CallLog* log_;
  std::string name_;
};

class RecordingBulk final : public BulkTransfer {
 public:
  explicit RecordingBulk(CallLog* log) : log_(log) {}
  std::shared_ptr<cspapplication::BulkReceiver> Receiver() override { return nullptr; }
  std::shared_ptr<linkapi::OperationInterceptor> API() override;
  base::Error BindSender(Sender) override;
  void Close() override;
  base::Error senderErr;

 private:
  CallLog* log_;
};

class RecordingCatalog final : public EndpointCatalogManager {
 public:
  explicit RecordingCatalog(CallLog* log) : log_(log) {}
  base::Error Publish(const attachsupervisor::AttachmentID&,
                      const attachsupervisor::BootGeneration&, std::string_view endpoint,
                      std::string_view state, std::string_view reason, base::WallTime) override;
  std::shared_ptr<linkapi::OperationInterceptor> Interceptor() override;
  base::Error publishErr;

 private:
  CallLog* log_;
};

class RecordingReceipt final : public ReceiptHandle {
 public:
  explicit RecordingReceipt(CallLog* log) : log_(log) {}
  base::Error End(base::WallTime, std::string_view reason) override;
  base::Error CloseIncomplete() override;
  std::string Path() const override;
  base::Error endErr;

 private:
  CallLog* log_;
};

class closableConn final : public attachsupervisor::ClosableConnection {
 public:
  explicit closableConn(std::shared_ptr<cspcarrier::Conn> c) : c_(std::move(c)) {}
  void Close() override;

 private:
  std::shared_ptr<cspcarrier::Conn> c_;
};

// The native session identifier of the test login with `spec`.
std::string SessionIDOf(const LoginSpec& spec);

// A valid local access session.
cspcustomeraccess::LocalSession LocalSessionOf(bool agent, std::string media, bool receipt);

class ServeFixture : public ::testing::Test {
 public:
  void SetUp() override { Fresh(); }

  ServeFixture();
  ~ServeFixture() override;

  // A new supervisor boot, caller and log.
  void Fresh();

  HostConfig Config();

  std::shared_ptr<Host> MakeHost(HostConfig c);

  // The committed login result the controller's pair belongs to.
  csploginflow::ConnectedChannelResult Result(std::unique_ptr<csplogin::SecureChannel> secure);

  // Serves the test login on a fresh channel pair, on its own task.
  struct Serving {
    testkit::CommittedChannelPair pair;
    std::shared_ptr<attachsupervisor::ApplicationConnectionLease> lease;
    std::future<base::Error> result;
  };
  Serving Serve(Host& host, const base::Context& ctx, ReadinessObserver observer = nullptr,
                bool ownLease = true);

  // Serve, returning once the host reports the channel ready.
  Serving ServeWhenReady(Host& host, const base::Context& ctx);

  // Nothing of the channel is left with the supervisor.
  void ExpectNothingHeld();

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
