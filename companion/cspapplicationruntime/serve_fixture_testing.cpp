#include "companion/cspapplicationruntime/serve_fixture_testing.h"

namespace cspapplicationruntime::testing {

void CallLog::Add(std::string s) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(s));
}

std::vector<std::string> CallLog::Calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void CallLog::Clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

RoleCaller::RoleCaller(CallLog* log, std::shared_ptr<testkit::FakeNativeCaller> native)
    : log_(log), native_(std::move(native)) {}

RoleCaller::~RoleCaller() = default;

base::Result<std::string> RoleCaller::Call(const base::Context& ctx, std::string_view requestID,
                                           std::string_view category, linkapi::SystemTime deadline,
                                           std::string_view request) {
  return native_->Call(ctx, requestID, category, deadline, request);
}

base::Error RoleCaller::BindNativeSession(const NativeSessionBinding& binding) {
  log_->Add("bind");
  bound = binding;
  if (onBind) onBind();
  return bindErr;
}

base::Result<NativeBulkRoots> RoleCaller::BulkRoots(std::string_view sessionID, base::WallTime) {
  log_->Add("roots " + std::string(sessionID));
  if (rootsErr) return base::Fail(rootsErr);
  return roots;
}

base::Error RoleCaller::CloseSessionAndWait(std::string_view sessionID) {
  log_->Add("close session " + std::string(sessionID));
  if (onClose) onClose();
  return closeErr;
}

linkapi::InterceptResult RecordingInterceptor::Intercept(const base::Context&,
                                                         const linkapi::Call& call,
                                                         linkapi::SystemTime,
                                                         const linkapi::CallDeadline&) {
  log_->Add("intercept " + name_ + " " + call.Operation);
  return {};
}

std::shared_ptr<linkapi::OperationInterceptor> RecordingBulk::API() {
  return std::make_shared<RecordingInterceptor>(log_, "bulk");
}

base::Error RecordingBulk::BindSender(Sender) {
  log_->Add("bulk sender");
  return senderErr;
}

void RecordingBulk::Close() { log_->Add("bulk close"); }

base::Error RecordingCatalog::Publish(const attachsupervisor::AttachmentID&,
                                      const attachsupervisor::BootGeneration&,
                                      std::string_view endpoint, std::string_view state,
                                      std::string_view reason, base::WallTime) {
  log_->Add("publish " + std::string(endpoint) + " " + std::string(state) + " " +
            std::string(reason));
  return publishErr;
}

std::shared_ptr<linkapi::OperationInterceptor> RecordingCatalog::Interceptor() {
  return std::make_shared<RecordingInterceptor>(log_, "catalog");
}

base::Error RecordingReceipt::End(base::WallTime, std::string_view reason) {
  log_->Add("receipt end " + std::string(reason));
  return endErr;
}

base::Error RecordingReceipt::CloseIncomplete() {
  log_->Add("receipt incomplete");
  return {};
}

std::string RecordingReceipt::Path() const { return "/receipts/r1"; }

void closableConn::Close() { (void)c_->Close(); }

// The native session identifier of the test login with `spec`.
std::string SessionIDOf(const LoginSpec& spec) {
  auto id = attachsupervisor::supervisorChannelID(
      attachsupervisor::testing_util::Filled<32>(spec.channel));
  return "link-" + base::EncodeBase64url(id.bytes());
}

// A valid local access session.
cspcustomeraccess::LocalSession LocalSessionOf(bool agent, std::string media, bool receipt) {
  cspcustomeraccess::LocalSession s;
  s.Policy.Agent = agent;
  s.Policy.Media = std::move(media);
  s.ConnectionLabel = "ABCDE-23456";
  s.ConnectionReceipt = receipt;
  return s;
}

ServeFixture::ServeFixture() = default;
ServeFixture::~ServeFixture() = default;
// A new supervisor boot, caller and log.
void ServeFixture::Fresh() {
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

HostConfig ServeFixture::Config() {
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

std::shared_ptr<Host> ServeFixture::MakeHost(HostConfig c) {
  auto h = newHost("direct_companion", "companion", "companion", std::move(c));
  EXPECT_TRUE(h) << testkit::ErrorOf(h);
  return h ? *h : nullptr;
}

// The committed login result the controller's pair belongs to.
csploginflow::ConnectedChannelResult ServeFixture::Result(
    std::unique_ptr<csplogin::SecureChannel> secure) {
  auto r = attachsupervisor::testing_util::LoginResult(sup->BootGeneration(), spec);
  r.Authorization.EffectiveCapabilities = {"companion.desktop.capture", "exec", "session.control"};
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

ServeFixture::Serving ServeFixture::Serve(Host& host, const base::Context& ctx,
                                          ReadinessObserver observer, bool ownLease) {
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
  auto handoff = attachsupervisor::testing_util::Handoff(Result(std::move(s.pair.CompanionSecure)));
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
ServeFixture::Serving ServeFixture::ServeWhenReady(Host& host, const base::Context& ctx) {
  std::promise<void> ready;
  Serving s = Serve(host, ctx, [&ready] {
    ready.set_value();
    return base::Error();
  });
  ready.get_future().wait();
  return s;
}

// Nothing of the channel is left with the supervisor.
void ServeFixture::ExpectNothingHeld() {
  auto inv = sup->WaitingInventory();
  EXPECT_EQ(inv.LiveChannels, 0);
  EXPECT_EQ(inv.ApplicationRuntimes, 0);
  EXPECT_EQ(inv.PendingApplicationStreams, 0);
  EXPECT_EQ(inv.MobileOperationAdmissions, 0);
  EXPECT_EQ(sup->PendingApplicationConnections(), 0u);
}

}  // namespace cspapplicationruntime::testing
