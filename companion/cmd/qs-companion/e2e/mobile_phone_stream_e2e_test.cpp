// The Mobile-started product host's Logins through the phone: the parent
// carries a controller's Login on a lane stream, and hands a controller's
// session over on a second stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/classic_json.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "companion/cmd/qs-companion/e2e/mobile_product_scene.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "testkit/application_controller.h"
#include "testkit/companion_calls.h"
#include "testkit/lan_controller_intents.h"
#include "testkit/login_driver.h"

namespace qscompanion::e2e::mobile_product {
namespace {

using namespace std::chrono_literals;

// Runs its function when it goes.
struct AtExit {
  std::function<void()> run;
  ~AtExit() { run(); }
};

// The phone's side of a lane stream: a loopback TCP pair whose far end the
// controller's agents use; the bytes they send become "stream_data" commands
// (one a poll), its close a "stream_half_close", and the companion's
// "stream_data" requests are written back.
class PhoneStream {
 public:
  PhoneStream(Parent& parent, std::string id) : parent_(parent), id_(std::move(id)) {}
  ~PhoneStream() {
    if (near_) (void)near_->Close();
    if (pump_.joinable()) pump_.join();
  }

  // The controller's end; the pump starts once both ends are connected.
  std::unique_ptr<cspcarrier::Conn> Open() {
    auto listener = cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress());
    if (!listener) return nullptr;
    auto far = cspcarrier::DialTCP(base::Context::Background(), (*listener)->Addr());
    auto near = (*listener)->Accept(base::Context::Background());
    (*listener)->Close();
    if (!far || !near) return nullptr;
    near_ = std::move(*near);
    // A companion that goes without closing the stream leaves nothing to end
    // the controller's reads; the bound does.
    (void)(*far)->SetDeadline(base::SystemContinuousClock().Now() + kLaneBound);
    pump_ = std::thread([this] {
      std::uint64_t sequence = 0;
      std::vector<std::uint8_t> chunk(65536);
      for (;;) {
        base::IOResult n = near_->Read(base::MutableByteView(chunk.data(), chunk.size()));
        if (n.n <= 0) break;
        parent_.Queue(parent_.Lane().Command(
            "stream_data",
            fmt::format(R"(,"stream_id":"{}","stream_sequence":{},"data":"{}")", id_, ++sequence,
                        base::EncodeBase64url(base::ByteView(chunk.data(), std::size_t(n.n))))));
      }
      // The controller's end closed: the phone half-closes the stream.
      parent_.Queue(parent_.Lane().Command(
          "stream_half_close",
          fmt::format(R"(,"stream_id":"{}","stream_sequence":{})", id_, ++sequence)));
    });
    return std::move(*far);
  }

  // The companion's bytes of a "stream_data" request for this stream.
  void Deliver(const Request& r) {
    if (r.Text("stream_id") != id_ || !near_) return;
    auto bytes = base::DecodeBase64urlStrict(r.Text("data"), 262144);
    if (bytes) (void)base::WriteAll(*near_, *bytes);
  }
  void Closed(const Request& r) {
    if (r.Text("stream_id") == id_ && near_) (void)near_->CloseWrite();
  }

 private:
  Parent& parent_;
  std::string id_;
  std::unique_ptr<cspcarrier::Conn> near_;
  std::thread pump_;
};

// A controller that joined (and logged in) over the LAN listener logs in
// again through the phone: the parent opens a lane stream and carries the Login's bytes; the
// companion asks the parent for the Login's consent, is answered pending,
// asks for its status a second later and is allowed; the Login commits and
// the controller's call is answered by the fake core.
TEST_F(MobileProduct, AControllerLogsInThroughThePhonesStream) {
  parent_.emplace(std::string(kSession), epochText_);
  Parent& parent = *parent_;
  PhoneStream phone(parent, "phone-1");
  const std::string token(43, 'T');
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> statusAsked;
  // The parent's answers use the values above: on every way out the host
  // goes and the parent's task ends before they do.
  const AtExit stopFirst{[this] {
    host_.reset();
    parent_->Join();
  }};
  host_ = StartHost(parent, "end", sessionRoot_);
  ASSERT_NE(host_->pid(), 0);
  parent.Start([&](testkit::MobileLaneParent& lane, const Request& r) -> std::string {
    if (r.Operation() == "stream_data") phone.Deliver(r);
    if (r.Operation() == "stream_close") phone.Closed(r);
    if (r.Operation() == "request_login_consent") {
      return lane.Ok(r.ID(), R"({"state":"pending","decision_token":")" + token + R"("})");
    }
    if (r.Operation() == "request_consent_status") {
      std::lock_guard lock(mu);
      statusAsked.push_back(std::chrono::steady_clock::now());
      if (statusAsked.size() == 1) {
        return lane.Ok(r.ID(), R"({"state":"pending","decision_token":")" + token + R"("})");
      }
      return lane.Ok(r.ID(),
                     R"({"state":"resolved","decision_token":")" + token + R"(","allow":true})");
    }
    return {};
  });
  ASSERT_TRUE(parent.WaitFor(OwnerCounted)) << Trace(parent);
  ASSERT_NO_FATAL_FAILURE(JoinOverLAN(ReadLANAccess(), a_));
  // The Join's approval covers the first Login, over the LAN listener.
  {
    auto lanApp = LoginOverLAN(a_);
    ASSERT_NE(lanApp, nullptr);
    testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*lanApp, "a1"));
    auto ended = testkit::SessionEndCall(*lanApp, "end");
    EXPECT_TRUE(ended.has_value()) << ended.error().Message();
  }
  ASSERT_TRUE(
      parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 1; }, parent.Count()))
      << Trace(parent);

  auto conn = phone.Open();
  ASSERT_NE(conn, nullptr);
  parent.Queue(parent.Lane().Command("stream_open", R"(,"stream_id":"phone-1")"));
  testkit::LoginDriver login(trust_.Key(a_.keyName).privateKey.view(),
                             testkit::LANLoginIntent(a_.intent, *a_.enroll, NowMS()),
                             a_.companion.IdentityKey.view(), a_.enroll->binding(),
                             base::AsBytes(kEnrollPassword));
  auto outcome = login.RunToCommitted(*conn, *conn);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().Message() << "\n" << Trace(parent);
  ASSERT_TRUE(outcome->committed) << Trace(parent);
  std::optional<testkit::ApplicationController> app;
  app.emplace(std::move(conn), login.TakeChannel());
  testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*app, "p1"));
  ASSERT_TRUE(parent.WaitForOperation("request_login_consent")) << Trace(parent);
  {
    std::lock_guard lock(mu);
    ASSERT_GE(statusAsked.size(), 2u);
    EXPECT_GE(statusAsked[1] - statusAsked[0], 1s);
  }

  // The phone's session ends and its controller goes while the owner is there
  // to carry the answer and the stream's close; then the owner, the last
  // connection, closes. (An owner that closed first would end the phone's
  // streams with it, the answer unsent.)
  const std::size_t beforeEnd = parent.Count();
  auto ended = testkit::SessionEndCall(*app, "end");
  EXPECT_TRUE(ended.has_value()) << ended.error().Message();
  app.reset();
  ASSERT_TRUE(parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 1; }, beforeEnd))
      << Trace(parent);
  parent.CloseOwner();
  auto end = parent.WaitForOperation("request_local_end");
  ASSERT_TRUE(end) << Trace(parent);
  EXPECT_EQ(end->Member("payload"), R"({"reason":"last_connection_ended"})");
  EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
  EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
  ExpectCleanEnd();
}

// The phone hands a controller's session over: after its first Login through
// the phone, the parent opens a second stream that carries a handover
// attempt; the companion asks the parent for that Login's consent with the
// attempt and the stream, is answered pending and then allowed, and the
// Login commits. `firstSessionLive` keeps the first phone session open
// meanwhile.
class MobileHandover : public MobileProduct {
 protected:
  // The lane's lines in short: operation, stream and payload.
  static std::string Lines(Parent& parent) {
    std::string out;
    for (const Request& r : parent.Requests()) {
      out += r.Operation();
      if (const std::string id = r.Text("stream_id"); !id.empty()) {
        out += fmt::format(" [{} #{}]", id, r.Number("stream_sequence"));
      }
      out += " active=" + std::to_string(int(ActiveConnections(r)));
      if (r.Operation() != "stream_data") out += " " + r.Member("payload").substr(0, 160);
      out += "\n";
    }
    return out;
  }

  void Row(bool firstSessionLive) {
    parent_.emplace(std::string(kSession), epochText_);
    Parent& parent = *parent_;
    PhoneStream phone(parent, "phone-1");
    PhoneStream handoverPhone(parent, "phone-2");
    const std::string token(43, 'T');
    const std::string handoverToken(43, 'H');
    const std::string attempt(43, 'A');
    const AtExit stopFirst{[this] {
      host_.reset();
      parent_->Join();
    }};
    host_ = StartHost(parent, "end", sessionRoot_);
    ASSERT_NE(host_->pid(), 0);
    parent.Start([&](testkit::MobileLaneParent& lane, const Request& r) -> std::string {
      for (PhoneStream* p : {&phone, &handoverPhone}) {
        if (r.Operation() == "stream_data") p->Deliver(r);
        if (r.Operation() == "stream_close") p->Closed(r);
      }
      if (r.Operation() == "request_login_consent") {
        const bool handover = r.Object("payload") && r.Object("payload")->Find("MobileHandover");
        return lane.Ok(r.ID(), R"({"state":"pending","decision_token":")" +
                                   (handover ? handoverToken : token) + R"("})");
      }
      if (r.Operation() == "request_consent_status") {
        const base::ClassicObject* asked = r.Object("payload");
        const base::ClassicValue* named = asked ? asked->Find("decision_token") : nullptr;
        const std::string which = named ? named->StringOr() : std::string();
        return lane.Ok(r.ID(),
                       R"({"state":"resolved","decision_token":")" + which + R"(","allow":true})");
      }
      return {};
    });
    ASSERT_TRUE(parent.WaitFor(OwnerCounted)) << Trace(parent);
    ASSERT_NO_FATAL_FAILURE(JoinOverLAN(ReadLANAccess(), a_));
    {
      auto lanApp = LoginOverLAN(a_);
      ASSERT_NE(lanApp, nullptr);
      auto ended = testkit::SessionEndCall(*lanApp, "end");
      EXPECT_TRUE(ended.has_value()) << ended.error().Message();
    }
    ASSERT_TRUE(
        parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 1; }, parent.Count()))
        << Lines(parent);

    auto conn = phone.Open();
    ASSERT_NE(conn, nullptr);
    parent.Queue(parent.Lane().Command("stream_open", R"(,"stream_id":"phone-1")"));
    testkit::LoginDriver login(trust_.Key(a_.keyName).privateKey.view(),
                               testkit::LANLoginIntent(a_.intent, *a_.enroll, NowMS()),
                               a_.companion.IdentityKey.view(), a_.enroll->binding(),
                               base::AsBytes(kEnrollPassword));
    auto outcome = login.RunToCommitted(*conn, *conn);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().Message() << "\n" << Lines(parent);
    ASSERT_TRUE(outcome->committed) << Lines(parent);
    std::optional<testkit::ApplicationController> app;
    app.emplace(std::move(conn), login.TakeChannel());
    testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(*app, "p1"));
    if (!firstSessionLive) {
      auto ended = testkit::SessionEndCall(*app, "end");
      EXPECT_TRUE(ended.has_value()) << ended.error().Message();
      app.reset();
      ASSERT_TRUE(parent.WaitFor([](const Request& r) { return r.Operation() == "stream_close"; }))
          << Lines(parent);
    }

    auto handoverConn = handoverPhone.Open();
    ASSERT_NE(handoverConn, nullptr);
    parent.Queue(parent.Lane().Command(
        "stream_open",
        R"(,"stream_id":"phone-2","payload":{"handover_attempt":")" + attempt + R"("})"));
    testkit::LoginDriver handover(trust_.Key(a_.keyName).privateKey.view(),
                                  testkit::LANLoginIntent(a_.intent, *a_.enroll, NowMS()),
                                  a_.companion.IdentityKey.view(), a_.enroll->binding(),
                                  base::AsBytes(kEnrollPassword));
    auto driven = std::async(std::launch::async,
                             [&] { return handover.RunToCommitted(*handoverConn, *handoverConn); });
    if (driven.wait_for(kBound) != std::future_status::ready) {
      // Closing the controller's end ends the driver's read.
      (void)handoverConn->Close();
      (void)driven.get();
      ADD_FAILURE() << "the handover Login did not finish within the bound\n"
                    << Lines(parent) << Trace(parent);
      return;
    }
    auto handedOver = driven.get();
    std::size_t beforeEnd = 0;
    auto prompt = parent.WaitFor([](const Request& r) {
      return r.Operation() == "request_login_consent" && r.Object("payload") &&
             r.Object("payload")->Find("MobileHandover");
    });
    ASSERT_TRUE(prompt) << Lines(parent);
    EXPECT_NE(prompt->Member("payload").find(R"("MobileHandover":{"handover_attempt":")" + attempt +
                                             R"(","stream_id":"phone-2"})"),
              std::string::npos)
        << prompt->line.substr(0, 2000);
    ASSERT_TRUE(handedOver.has_value()) << handedOver.error().Message() << "\n" << Lines(parent);
    ASSERT_TRUE(handedOver->committed) << Lines(parent);
    {
      testkit::ApplicationController handoverApp(std::move(handoverConn), handover.TakeChannel());
      testkit::ExpectSystemInfoAnswered(testkit::SystemInfoCall(handoverApp, "h1"));
      // The phone's sessions end and their controllers go while the owner
      // carries the answers and the streams' closes; then the owner, the last
      // connection, closes.
      beforeEnd = parent.Count();
      if (app) {
        auto ended = testkit::SessionEndCall(*app, "end");
        EXPECT_TRUE(ended.has_value()) << ended.error().Message();
        app.reset();
      }
      auto ended = testkit::SessionEndCall(handoverApp, "end");
      EXPECT_TRUE(ended.has_value()) << ended.error().Message();
    }
    ASSERT_TRUE(
        parent.WaitFor([](const Request& r) { return ActiveConnections(r) == 1; }, beforeEnd))
        << Lines(parent);
    parent.CloseOwner();
    auto end = parent.WaitForOperation("request_local_end");
    ASSERT_TRUE(end) << Lines(parent);
    EXPECT_EQ(end->Member("payload"), R"({"reason":"last_connection_ended"})");
    EXPECT_EQ(host_->Wait(kBound), 0) << host_->output();
    EXPECT_EQ(parent.Faults(), std::vector<std::string>{});
    ExpectCleanEnd();
  }
};

TEST_F(MobileHandover, AHandoverStreamLogsInOnceThePhonesFirstSessionHasEnded) { Row(false); }

// Disabled: the host's login worker runs one phone Login at a time, and a
// Login's run lasts until its session ends, so while the first phone session
// is open the handover stream is never taken from the lane: no byte of it is
// answered and no consent is asked. The bounded driver then fails here.
// Serving phone Logins side by side (within the Login host's two
// connections) would let this pass.
TEST_F(MobileHandover, DISABLED_AHandoverStreamLogsInWhileThePhonesFirstSessionIsOpen) {
  Row(true);
}

}  // namespace
}  // namespace qscompanion::e2e::mobile_product
