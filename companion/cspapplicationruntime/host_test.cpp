// The application host: its configuration, and Serve's slots, error queue
// and ends, over real TCP connections on the loopback address.
#include "companion/cspapplicationruntime/host.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <future>

#include "companion/agentapi/schema.h"
#include "companion/attachsupervisor/login_adoption_testing.h"
#include "companion/cspapplicationruntime/host_testing.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/csploginflow/login_flow_testing.h"
#include "testkit/application_controller.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"
#include "testkit/socketpair.h"

namespace cspapplicationruntime {
namespace {

class HostTest : public csploginflow::testing_util::LoginFlowTest {
 public:
  void SetUp() override {
    LoginFlowTest::SetUp();
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, &journal, 1, nullptr,
        &loader, {}, cspapplication::NewResourceLedger);
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
    manager = NewManager(ManagerConfig());
    ASSERT_TRUE(manager);
  }

  HostConfig Config() {
    HostConfig c;
    c.Supervisor = sup;
    c.Caller = std::make_shared<testkit::FakeNativeCaller>("link-none");
    c.EndpointID = "companion:000000001";
    c.ActionPolicy = NoActionPolicy{};
    c.LocalAccess = NoLocalAccess{};
    c.Contracts = agentapi::ValidateContract;
    return c;
  }
  csploginruntime::CompanionConfig Login() {
    csploginruntime::CompanionConfig c;
    c.Manager = manager.get();
    c.Confirm = [](const csploginflow::OfferSummary&) {
      return std::make_pair(true, base::Error());
    };
    c.Now = [this] { return now; };
    return c;
  }

  // A host serving on a fresh loopback listener on its own task.
  struct Serving {
    cspcarrier::NetAddress addr;
    HostListener* listener = nullptr;
    std::future<base::Error> result;
  };
  Serving StartServe(Host& host, const base::Context& ctx) {
    auto tcp = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
    EXPECT_TRUE(tcp) << testkit::ErrorOf(tcp);
    Serving s;
    s.addr = (*tcp)->Addr();
    listeners.push_back(TCPHostListener(std::move(*tcp)));
    s.listener = listeners.back().get();
    s.result = std::async(std::launch::async, [this, &host, ctx, l = s.listener] {
      return host.Serve(ctx, l, Login());
    });
    return s;
  }
  std::unique_ptr<cspcarrier::Conn> Dial(const cspcarrier::NetAddress& addr) {
    auto c = cspcarrier::DialTCP(base::Context::Background(), addr);
    EXPECT_TRUE(c) << testkit::ErrorOf(c);
    return c ? std::move(*c) : nullptr;
  }
  // Reads until the host closes the connection.
  static void WaitClosed(cspcarrier::Conn& c) {
    std::uint8_t b[16];
    while (c.Read(b).n > 0) {
    }
  }
  // Waits until the supervisor holds `n` pending connections.
  void WaitPending(std::size_t n) {
    while (sup->PendingApplicationConnections() != n) std::this_thread::yield();
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consent;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  std::shared_ptr<csploginflow::Manager> manager;
  std::vector<std::unique_ptr<HostListener>> listeners;
};

TEST_F(HostTest, TheConfigurationIsChecked) {
  struct row {
    std::string name;
    std::string route, type, catalog;
    std::function<void(HostConfig&)> change;
    base::Error want;
    int limit = 0;  // the limit of a built host
  };
  const std::vector<row> rows = {
      {"no supervisor", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.Supervisor = nullptr; }, ErrHostConfiguration},
      {"no caller", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.Caller = nullptr; }, ErrHostConfiguration},
      {"no endpoint id", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.EndpointID.clear(); }, ErrHostConfiguration},
      {"the action policy left unset", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.ActionPolicy = std::monostate{}; }, ErrHostConfiguration},
      {"an empty action policy", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.ActionPolicy = ActionPolicyCallback(); }, ErrHostConfiguration},
      {"local access left unset", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.LocalAccess = std::monostate{}; }, ErrHostConfiguration},
      {"an empty local access", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.LocalAccess = LocalAccessCallback(); }, ErrHostConfiguration},
      {"an unknown route", "direct", "companion", "companion", nullptr, ErrHostRoute},
      {"an unknown endpoint type", "direct_companion", "mobile", "companion", nullptr,
       ErrHostRoute},
      {"an unknown catalog endpoint", "via_mobile", "hybrid", "hybrid", nullptr, ErrHostRoute},
      {"17 connections", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.MaximumConnections = 17; }, ErrHostConnectionLimit},
      {"-1 connections", "direct_companion", "companion", "companion",
       [](HostConfig& c) { c.MaximumConnections = -1; }, ErrHostConnectionLimit},
      {"0 connections means 16", "direct_companion", "companion", "companion", nullptr, {}, 16},
      {"the combination is not checked",
       "via_mobile",
       "companion",
       "companion",
       [](HostConfig& c) { c.MaximumConnections = 1; },
       {},
       1},
      {"phone-routed", "via_mobile", "hybrid", "mobile", nullptr, {}, 16},
  };
  for (const row& w : rows) {
    SCOPED_TRACE(w.name);
    HostConfig c = Config();
    if (w.change) w.change(c);
    auto h = newHost(w.route, w.type, w.catalog, c);
    if (w.want) {
      EXPECT_RESULT_ERROR(h, w.want);
      continue;
    }
    auto host = ASSERT_VALUE(h);
    EXPECT_EQ(host->MaximumConnections(), w.limit);
    EXPECT_EQ(host->Route(), w.route);
  }
}

TEST_F(HostTest, NoLedgerOutsideABoot) {
  ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
  EXPECT_RESULT_ERROR(newHost("direct_companion", "companion", "companion", Config()),
                      ErrHostLedgerUnavailable);
}

// A boot's ledger without tables (the supervisor was given no factory) is no
// ledger to serve on; a host must not make one of its own.
TEST_F(HostTest, NoHostWithoutTheBootsApplicationLedger) {
  auto s = attachsupervisor::CompanionSupervisor::New(
      &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consent, &journal, 1, nullptr,
      &loader, {});
  ASSERT_TRUE(s) << testkit::ErrorOf(s);
  ASSERT_FALSE((*s)->Start());
  HostConfig c = Config();
  c.Supervisor = *s;
  EXPECT_RESULT_ERROR(newHost("direct_companion", "companion", "companion", c),
                      ErrHostLedgerUnavailable);
}

// The limits of the ledger hold for the whole boot: a direct and a
// phone-routed host share the boot's one ledger, so their channels together
// reach 16 channels and 8 attachments once. The next boot has a new ledger.
TEST_F(HostTest, EveryHostOfABootSharesItsOneLedger) {
  auto direct = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", Config()));
  auto phone = ASSERT_VALUE(newHost("via_mobile", "hybrid", "mobile", Config()));
  auto viaDirect = hostTestPeer::Ledger(*direct);
  auto viaPhone = hostTestPeer::Ledger(*phone);
  ASSERT_TRUE(viaDirect);
  EXPECT_EQ(viaDirect, viaPhone);
  EXPECT_EQ(std::static_pointer_cast<attachsupervisor::ResourceLedger>(viaDirect),
            attachsupervisor::CompanionSupervisorTestPeer::Ledger(*sup));

  auto key = [](std::uint8_t n) {
    attachsupervisor::ChannelKey::Array a{};
    a[0] = 0xCC;
    a[31] = n;
    return attachsupervisor::ChannelKey(a);
  };
  auto attachment = [](std::uint8_t n) {
    cspapplication::AttachmentKey a{};
    a[0] = 0xA0;
    a[31] = n;
    return a;
  };
  // Attachments 1-4 on the direct host, 5-8 on the phone's, two channels each.
  for (std::uint8_t i = 1; i <= 16; ++i) {
    auto& ledger = i <= 8 ? viaDirect : viaPhone;
    ASSERT_FALSE(ledger->RegisterBoundChannel(key(i), attachment(std::uint8_t((i + 1) / 2))))
        << int(i);
  }
  EXPECT_ERROR(viaDirect->RegisterBoundChannel(key(17), attachment(9)),
               cspapplication::ErrBoundChannelQuota);
  EXPECT_ERROR(viaPhone->RegisterBoundChannel(key(17), attachment(9)),
               cspapplication::ErrBoundChannelQuota);
  viaPhone->CloseChannel(key(16));  // attachment 8 keeps one channel
  EXPECT_ERROR(viaDirect->RegisterBoundChannel(key(17), attachment(9)),
               cspapplication::ErrSupervisorAttachmentQuota);
  EXPECT_FALSE(viaDirect->RegisterBoundChannel(key(17), attachment(8)));
  EXPECT_EQ(viaPhone->Snapshot(key(17)).Channels, 16);

  ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
  ASSERT_FALSE(sup->Start());
  auto next = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", Config()));
  EXPECT_NE(hostTestPeer::Ledger(*next), viaDirect);
  EXPECT_EQ(hostTestPeer::Ledger(*next)->Snapshot(key(1)).Channels, 0);
}

TEST_F(HostTest, ServeKeepsItsSlotsAndDropsWhatTheQueueCannotHold) {
  HostConfig c = Config();
  c.MaximumConnections = 1;
  auto host = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", c));
  auto ctx = base::WithCancel(base::Context::Background());
  auto s = StartServe(*host, ctx.ctx);

  auto first = Dial(s.addr);  // a login in progress: it never sends its intent
  WaitPending(1);
  // Every further connection is closed at once; the queue keeps one failure.
  for (int i = 0; i < 3; ++i) {
    auto extra = Dial(s.addr);
    WaitClosed(*extra);
  }
  EXPECT_EQ(host->Errors()->Size(), 1u);
  EXPECT_EQ(sup->PendingApplicationConnections(), 1u) << "the first login continues";

  // Another Serve is refused while this one runs.
  auto other = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  auto otherListener = TCPHostListener(std::move(*other));
  EXPECT_TRUE(base::Is(host->Serve(base::Context::Background(), otherListener.get(), Login()),
                       ErrHostListener));

  // Cancelling ends Serve without failure, and the login it cut off is not queued.
  ctx.cancel();
  EXPECT_FALSE(s.result.get());
  WaitClosed(*first);
  auto queued = host->Errors()->TryPop();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(base::Is(*queued, ErrHostCapacity)) << queued->Message();
  EXPECT_FALSE(host->Errors()->TryPop());
  EXPECT_EQ(sup->PendingApplicationConnections(), 0u);

  // Once it has returned, the host may serve again; closing the listener
  // from outside ends that without failure.
  auto again = StartServe(*host, base::Context::Background());
  again.listener->Close();
  EXPECT_FALSE(again.result.get());
}

TEST_F(HostTest, TheEndOfTheBootEndsServingAndLaterWork) {
  auto host = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", Config()));
  auto s = StartServe(*host, base::Context::Background());
  auto pending = Dial(s.addr);
  WaitPending(1);
  ASSERT_FALSE(sup->EmergencyStop("local_runtime_stop"));
  EXPECT_FALSE(s.result.get());
  WaitClosed(*pending);

  auto tcp = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
  auto listener = TCPHostListener(std::move(*tcp));
  EXPECT_TRUE(
      base::Is(host->Serve(base::Context::Background(), listener.get(), Login()), ErrHostListener));
  auto pair = testkit::NewCommittedChannelPair();
  ASSERT_TRUE(pair) << testkit::ErrorOf(pair);
  EXPECT_TRUE(
      base::Is(host->RunCompanion(base::Context::Background(), pair->CompanionConn, Login()),
               ErrHostPriorBoot));
  EXPECT_TRUE(base::Is(host->RunCompanionObserved(base::Context::Background(), pair->CompanionConn,
                                                  Login(), nullptr),
                       ErrHostObserver));
}

class nullConnection final : public attachsupervisor::ClosableConnection {
 public:
  void Close() override {}
};

TEST_F(HostTest, ALoginForAnAttachmentWithTwoPendingConnectionsEndsBeforeItsOffer) {
  auto host = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", Config()));
  std::array<std::uint8_t, 32> id{};
  std::copy(e.attachment.begin(), e.attachment.end(), id.begin());
  std::vector<std::shared_ptr<attachsupervisor::ApplicationConnectionLease>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(ASSERT_VALUE(sup->AcquireApplicationConnection(
        sup->BootGeneration(), attachsupervisor::CompanionSupervisorTestPeer::Ledger(*sup),
        std::make_shared<nullConnection>())));
    ASSERT_FALSE(held.back()->BindOwner(attachsupervisor::AttachmentID(id)));
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::shared_ptr<cspcarrier::Conn> conn =
      ASSERT_VALUE(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
  testkit::FdStream peer(fds[1]);
  std::jthread controller([&] {
    testkit::LoginDriver d(e.fx.agentKey.privateKey.view(), e.LoginIntent(),
                           e.fx.companionKey.publicKey, e.enrollAgent->binding(), e.password);
    EXPECT_FALSE(d.RunToCommitted(peer, peer)) << "no offer is sent";
  });
  base::Error err = host->RunCompanion(base::Context::Background(), conn, Login());
  EXPECT_TRUE(base::Is(err, csploginruntime::ErrOfferTransport)) << err.Message();
  controller.join();
  EXPECT_EQ(sup->PendingApplicationConnections(), 2u) << "the login's own lease is finished";
  for (auto& l : held) l->finish();
}

// The supervisor holds as many pending connections as it takes: the host's
// next connection gets no lease, is closed with the failure queued, and its
// slot is free again for the one after.
TEST_F(HostTest, AConnectionWithoutLeaseIsClosedAndServingGoesOn) {
  std::vector<std::shared_ptr<attachsupervisor::ApplicationConnectionLease>> held;
  for (std::size_t i = 0; i < attachsupervisor::kMaxPendingConnections; ++i) {
    held.push_back(ASSERT_VALUE(sup->AcquireApplicationConnection(
        sup->BootGeneration(), attachsupervisor::CompanionSupervisorTestPeer::Ledger(*sup),
        std::make_shared<nullConnection>())));
  }
  HostConfig c = Config();
  c.MaximumConnections = 1;
  auto host = ASSERT_VALUE(newHost("direct_companion", "companion", "companion", c));
  auto ctx = base::WithCancel(base::Context::Background());
  auto s = StartServe(*host, ctx.ctx);

  auto refused = Dial(s.addr);
  WaitClosed(*refused);
  auto queued = host->Errors()->TryPop();
  ASSERT_TRUE(queued);
  EXPECT_TRUE(base::Is(*queued, attachsupervisor::ErrPendingConnectionLimit)) << queued->Message();

  for (auto& l : held) l->finish();
  auto next = Dial(s.addr);
  while (sup->PendingApplicationConnections() == 0 && host->Errors()->Size() == 0)
    std::this_thread::yield();
  EXPECT_EQ(sup->PendingApplicationConnections(), 1u) << "the slot was given back";
  EXPECT_EQ(host->Errors()->Size(), 0u);

  ctx.cancel();
  EXPECT_FALSE(s.result.get());
  WaitClosed(*next);
}

TEST(HostAcceptedOwner, NamesTheLeaseOwnerBeforeTheHook) {
  csploginflow::OfferSummary offer;
  EXPECT_TRUE(base::Is(bindAcceptedOwner(nullptr, nullptr)(offer), ErrHostLeaseRequired));
}

}  // namespace
}  // namespace cspapplicationruntime
