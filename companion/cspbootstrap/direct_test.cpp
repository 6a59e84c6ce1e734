#include "companion/cspbootstrap/direct.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/testing/manual_clock.h"
#include "companion/cspbootstrap/bootstrap_testing.h"
#include "companion/cspbootstrap/enrollment_slots.h"
#include "companion/cspbootstrap/lan_realm.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspwire/json.h"
#include "companion/e2ee/handshake.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"

namespace cspbootstrap {
namespace {

using testing::kComputerID;
using testing::kPassword;

struct IdentityAnswer {
  cspwire::JSONRaw companion;
  std::int64_t utc_unix_ms = 0;
  std::int64_t utc_reference_expires_ms = 0;
  static constexpr auto JSONFields() {
    using cspwire::JSONMember;
    using S = IdentityAnswer;
    return cspwire::JSONMembers(
        JSONMember<&S::companion>("companion"), JSONMember<&S::utc_unix_ms>("utc_unix_ms"),
        JSONMember<&S::utc_reference_expires_ms>("utc_reference_expires_ms"));
  }
};

const std::string kSetupID = "0123456789abcdef0123456789abcdef";

std::string PrepareRequest(const std::string& setupID = kSetupID) {
  return R"({"action":"prepare","setup_id":")" + setupID + R"(","public_registry":{}})";
}
std::string AuthorizeRequest(const std::string& setupID = kSetupID) {
  return R"({"action":"authorize","setup_id":")" + setupID + R"(","grant":"grant-1"})";
}
std::string CancelRequest(const std::string& setupID = kSetupID) {
  return R"({"action":"cancel","setup_id":")" + setupID + R"("})";
}

class DirectBootstrap : public ::testing::Test {
 protected:
  struct Served {
    std::future<base::Result<std::unique_ptr<cspcarrier::Conn>>> result;
    std::unique_ptr<framedrelay::Connection> controller;
  };

  // The offer's admission runs on a manual clock, so a busy machine cannot
  // run it out; the exchange deadlines stay on the system's continuous clock,
  // which the streams' deadlines follow.
  Clocks ManualClocks() { return Clocks{&wall_, &base::SystemContinuousClock(), limit_}; }

  Served Serve(TrustedClock clock = nullptr, DirectRegistryHandler handler = nullptr) {
    auto [ours, theirs] = testkit::ConnPair();
    Served s;
    s.result =
        std::async(std::launch::async, [this, conn = std::move(ours), clock, handler]() mutable {
          return ServeDirect(base::Context::Background(), std::move(conn), companion_,
                             base::AsBytes(kPassword), &admission_, clock, handler, ManualClocks());
        });
    s.controller = ASSERT_VALUE(framedrelay::WrapDirect(std::move(theirs), 0));
    return s;
  }

  testkit::BootstrapClientOptions Options(std::string_view product = "qs-link") {
    auto route = ASSERT_VALUE(
        e2ee::TemporaryBootstrapRoute(kLanRealm, kComputerID, base::AsBytes(kPassword)));
    return testkit::BootstrapClientOptions{
        std::string(kLanRealm),        std::string(kComputerID),      route, "",
        std::string(kPassword),        m_.ControllerRelease(product), false, &wall_,
        &base::SystemContinuousClock()};
  }

  std::unique_ptr<testkit::BootstrapClient> Client(Served& s) {
    return ASSERT_VALUE(testkit::BootstrapClient::Handshake(base::Context::Background(),
                                                            std::move(s.controller), Options()));
  }

  // A handler that answers each action and keeps the session it was given.
  DirectRegistryHandler Handler() {
    return [this](
               const base::Context&, const std::shared_ptr<DirectRegistrySession>& session,
               const cspapplication::RegistrySetupRequest& request) -> base::Result<std::string> {
      std::lock_guard lock(mu_);
      session_ = session;
      EXPECT_FALSE(session->RequireCurrent(base::Context::Background()));
      if (request.Action == "prepare")
        return R"({"setup_id":")" + request.SetupID +
               R"(","state":"prepared","connection_info":"QS-LINK-JOIN-1:x","endpoint_proof":"cHJvb2Y="})";
      const std::string state = request.Action == "authorize" ? "authorized" : "cancelled";
      return R"({"setup_id":")" + request.SetupID + R"(","state":")" + state + R"("})";
    };
  }

  testing::Material m_;
  cspproductadmission::Admission admission_ = m_.Companion();
  cspidentity::Binding companion_ = m_.CompanionBinding();
  base::ManualWallClock wall_{base::WallTime::FromUnixMillis(testing::NowMS())};
  std::shared_ptr<continuous::ManualClock> limit_ =
      std::make_shared<continuous::ManualClock>(1'000'000'000);
  std::mutex mu_;
  std::shared_ptr<DirectRegistrySession> session_;
};

TEST_F(DirectBootstrap, JoinAnswersTheIdentityAndHandsOverTheStream) {
  Served s = Serve([] { return base::WallTime::FromUnixMillis(1'700'000'000'000); });
  auto client = Client(s);
  EXPECT_EQ(client->offer().SessionID.substr(0, 14), "lan-bootstrap-");
  EXPECT_EQ(client->offer().SessionID.size(), 14u + 32u);
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  auto answer = ASSERT_VALUE(client->Read(base::Context::Background()));
  EXPECT_EQ(answer.metadata.requestID, "lan-bootstrap");
  EXPECT_LE(answer.plaintext.size(), 4096u);
  IdentityAnswer identity;
  ASSERT_FALSE(cspwire::DecodeJSONObject(answer.plaintext, 4096, identity)) << answer.plaintext;
  EXPECT_EQ(identity.utc_unix_ms, 1'700'000'000'000);
  EXPECT_EQ(identity.utc_reference_expires_ms - identity.utc_unix_ms, 120000);
  EXPECT_TRUE(answer.plaintext.starts_with(
      R"({"companion":{"Domain":"QS public identity binding v1","Realm":"test.realm","Kind":"companion","PublicID":123456789,"DisplayName":"Front desk","IdentityKey":")"))
      << answer.plaintext;

  auto ours = ASSERT_VALUE(s.result.get());
  auto theirs = ASSERT_VALUE(client->TakeStream());
  ASSERT_FALSE(theirs->Write(base::AsBytes("to companion")).err);
  std::string got(12, '\0');
  ASSERT_FALSE(base::ReadFull(*ours, base::MutableByteView(
                                         reinterpret_cast<std::uint8_t*>(got.data()), got.size()))
                   .err);
  EXPECT_EQ(got, "to companion");
  ASSERT_FALSE(ours->Write(base::AsBytes("to controller")).err);
  std::string back(13, '\0');
  ASSERT_FALSE(
      base::ReadFull(
          *theirs, base::MutableByteView(reinterpret_cast<std::uint8_t*>(back.data()), back.size()))
          .err);
  EXPECT_EQ(back, "to controller");
}

// Over loopback TCP as the LAN host sees it: the controller's first byte is
// the bootstrap byte, which the host reads before it hands the stream over.
TEST_F(DirectBootstrap, RunsOverTCPAfterTheBootstrapByte) {
  auto listener = ASSERT_VALUE(cspcarrier::TCPListener::Listen(cspcarrier::LoopbackAddress()));
  auto result =
      std::async(std::launch::async, [&]() -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
        auto accepted = listener->Accept(base::Context::Background());
        if (!accepted) return base::Fail(accepted.error());
        std::uint8_t first = 0;
        if (auto r = base::ReadFull(**accepted, base::MutableByteView(&first, 1)); r.err)
          return base::Fail(r.err);
        if (first != testkit::kBootstrapByte) return base::Fail("not a bootstrap");
        return ServeDirect(base::Context::Background(), std::move(*accepted), companion_,
                           base::AsBytes(kPassword), &admission_, nullptr, nullptr, ManualClocks());
      });
  auto tcp = ASSERT_VALUE(cspcarrier::DialTCP(base::Context::Background(), listener->Addr()));
  auto conn = ASSERT_VALUE(testkit::DirectBootstrapConnection(std::move(tcp)));
  auto client = ASSERT_VALUE(
      testkit::BootstrapClient::Handshake(base::Context::Background(), std::move(conn), Options()));
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  EXPECT_TRUE(client->Read(base::Context::Background()));
  EXPECT_TRUE(result.get());
}

TEST_F(DirectBootstrap, RefusedRequestsGetNoAnswer) {
  struct Case {
    std::string name;
    std::string requestID;
    std::string plaintext;
    std::int64_t deadlineDelta;  // added to the offer's expiry
  };
  const std::vector<Case> cases = {
      {"join under the relay request ID", "bootstrap", "lan_join", 0},
      {"registry setup without a handler", "lan-bootstrap", "lan_registry_setup", 0},
      {"the relay's request", "lan-bootstrap", "connection_info", 0},
      {"a deadline after the offer's expiry", "lan-bootstrap", "lan_join", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve();
    auto client = Client(s);
    ASSERT_FALSE(client->Send(base::Context::Background(), c.requestID, c.plaintext,
                              client->offer().ExpiresAtUnixMS + c.deadlineDelta));
    EXPECT_RESULT_ERROR(s.result.get(), ErrDirectBootstrapRequest);
    EXPECT_FALSE(client->Read(base::Context::Background()));
  }
}

TEST_F(DirectBootstrap, OnlyTheLinkToolIsAdmitted) {
  Served s = Serve();
  auto options = Options("qs-mobile");
  auto client = ASSERT_VALUE(testkit::BootstrapClient::ReadOffer(base::Context::Background(),
                                                                 std::move(s.controller), options));
  ASSERT_FALSE(client->SendHello(base::Context::Background()));
  auto result = s.result.get();
  ASSERT_FALSE(result);
  EXPECT_NE(base::As<cspproductadmission::Rejection>(result.error()), nullptr) << result.error();
  EXPECT_TRUE(client->Finish(base::Context::Background()));
}

TEST_F(DirectBootstrap, AZeroClockSendsNoIdentity) {
  Served s = Serve([] { return base::WallTime(); });
  auto client = Client(s);
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  EXPECT_RESULT_ERROR(s.result.get(), ErrDirectTimeUnavailable);
  EXPECT_FALSE(client->Read(base::Context::Background()));
}

TEST_F(DirectBootstrap, AWrongPasswordFailsAuthenticationAndIsNotAnswered) {
  Served s = Serve();
  auto options = Options();
  options.guessPassword = true;
  auto client = ASSERT_VALUE(testkit::BootstrapClient::Handshake(base::Context::Background(),
                                                                 std::move(s.controller), options));
  EXPECT_RESULT_ERROR(s.result.get(), e2ee::ErrAuthentication);
  EXPECT_FALSE(
      client->connection().ReadPayload(base::Context::Background(), framedrelay::kKindSecureFrame));
}

TEST_F(DirectBootstrap, RegistrySetupCompletesWithoutAStream) {
  Served s = Serve(nullptr, Handler());
  auto client = Client(s);
  const auto bg = base::Context::Background();
  ASSERT_FALSE(client->Send(bg, "lan-bootstrap", "lan_registry_setup"));
  auto identity = ASSERT_VALUE(client->Read(bg));
  EXPECT_TRUE(identity.plaintext.find("utc_reference_expires_ms") != std::string::npos);
  ASSERT_FALSE(client->Send(bg, "registry-prepare", PrepareRequest()));
  auto prepared = ASSERT_VALUE(client->Read(bg));
  EXPECT_EQ(prepared.metadata.requestID, "registry-prepare");
  EXPECT_TRUE(prepared.plaintext.find(R"("state":"prepared")") != std::string::npos);
  ASSERT_FALSE(client->Send(bg, "registry-authorize", AuthorizeRequest()));
  auto authorized = ASSERT_VALUE(client->Read(bg));
  EXPECT_TRUE(authorized.plaintext.find(R"("state":"authorized")") != std::string::npos);
  EXPECT_RESULT_ERROR(s.result.get(), ErrDirectRegistrySetupCompleted);

  std::lock_guard lock(mu_);
  ASSERT_TRUE(session_);
  EXPECT_TRUE(session_->Companion().Domain.empty());
  EXPECT_TRUE(session_->Companion().IdentityKey.IsNull());
  EXPECT_ERROR(session_->RequireCurrent(bg), ErrDirectRegistrySetupUnavailable);
  EXPECT_ERROR(session_->WithCurrentWrite(bg, [] { return base::Error(); }),
               ErrDirectRegistrySetupUnavailable);
  EXPECT_TRUE(session_->Context().Done());
  std::ostringstream printed;
  printed << *session_;
  EXPECT_EQ(printed.str(), "Telvora authenticated bootstrap owner [redacted]");
}

TEST_F(DirectBootstrap, RegistryExchangesOutOfTheRulesAreUnavailable) {
  struct Step {
    std::string requestID;
    std::string body;
    std::int64_t deadlineDelta = 0;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;  // the last one is refused
  };
  const std::vector<Case> cases = {
      {"authorize first", {{"registry-authorize", AuthorizeRequest()}}},
      {"another setup ID",
       {{"registry-prepare", PrepareRequest()},
        {"registry-authorize", AuthorizeRequest("fedcba9876543210fedcba9876543210")}}},
      {"cancel under the prepare request ID",
       {{"registry-prepare", PrepareRequest()}, {"registry-prepare", CancelRequest()}}},
      {"a deadline 1 ms off", {{"registry-prepare", PrepareRequest(), 1}}},
  };
  const auto bg = base::Context::Background();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = Serve(nullptr, Handler());
    auto client = Client(s);
    const std::int64_t deadline = client->offer().ExpiresAtUnixMS;
    ASSERT_FALSE(client->Send(bg, "lan-bootstrap", "lan_registry_setup", deadline));
    ASSERT_TRUE(client->Read(bg));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& step = c.steps[i];
      ASSERT_FALSE(client->Send(bg, step.requestID, step.body, deadline + step.deadlineDelta));
      if (i + 1 < c.steps.size()) {
        ASSERT_TRUE(client->Read(bg));
      }
    }
    EXPECT_RESULT_ERROR(s.result.get(), ErrDirectRegistrySetupUnavailable);
    EXPECT_FALSE(client->Read(bg));
    std::lock_guard lock(mu_);
    if (session_) {
      EXPECT_TRUE(session_->Context().Done());
    }
    session_.reset();
  }
}

TEST_F(DirectBootstrap, ConfigurationIsCheckedBeforeAnyExchange) {
  auto [ours, theirs] = testkit::ConnPair();
  auto other = companion_;
  other.Kind = "agent";
  EXPECT_RESULT_ERROR(ServeDirect(base::Context::Background(), std::move(ours), other,
                                  base::AsBytes(kPassword), &admission_, nullptr, nullptr),
                      ErrDirectBootstrapUnavailable);
  auto [a, b] = testkit::ConnPair();
  EXPECT_RESULT_ERROR(ServeDirect(base::Context::Background(), std::move(a), companion_,
                                  base::AsBytes("short-password"), &admission_, nullptr, nullptr),
                      e2ee::ErrGeneratedPassword);
  auto link = m_.AdmissionOf("qs-link", {{"qs-companion", 1}});
  auto [c, d] = testkit::ConnPair();
  EXPECT_RESULT_ERROR(ServeDirect(base::Context::Background(), std::move(c), companion_,
                                  base::AsBytes(kPassword), &link, nullptr, nullptr),
                      ErrDirectBootstrapUnavailable);
}

// Any LAN peer can start an enrolment; the process runs at most two at once
// and the rest wait their turn within their exchange.
TEST_F(DirectBootstrap, ParallelBootstrapsShareTwoEnrolmentSlots) {
  constexpr int kPeers = 16;
  const auto before = Enrollments();
  std::vector<Served> served;
  for (int i = 0; i < kPeers; ++i) served.push_back(Serve());
  std::vector<std::future<base::Error>> clients;
  std::mutex clientArgon;  // keeps the controllers' own Argon2id runs one at a time
  for (auto& s : served) {
    clients.push_back(std::async(std::launch::async, [&, conn = std::move(s.controller)]() mutable {
      const auto bg = base::Context::Background();
      auto client = testkit::BootstrapClient::ReadOffer(bg, std::move(conn), Options());
      if (!client) return client.error();
      if (base::Error err = (*client)->SendHello(bg)) return err;
      {
        std::lock_guard lock(clientArgon);
        if (base::Error err = (*client)->Finish(bg)) return err;
      }
      if (base::Error err = (*client)->Send(bg, "lan-bootstrap", "lan_join")) return err;
      auto answer = (*client)->Read(bg);
      return answer ? base::Error() : answer.error();
    }));
  }
  for (auto& c : clients) EXPECT_FALSE(c.get());
  for (auto& s : served) EXPECT_TRUE(s.result.get());
  const auto after = Enrollments();
  EXPECT_EQ(after.started - before.started, static_cast<std::uint64_t>(kPeers));
  EXPECT_LE(after.mostRunning, 2);
  EXPECT_EQ(after.running, 0);
}

// A bootstrap whose caller has gone starts no enrolment: a peer cannot have
// one derived for nobody.
TEST_F(DirectBootstrap, AGoneCallerStartsNoEnrolment) {
  const auto before = Enrollments();
  auto gone = base::WithCancel(base::Context::Background());
  gone.cancel();
  auto [ours, theirs] = testkit::ConnPair();
  auto result = ServeDirect(gone.ctx, std::move(ours), companion_, base::AsBytes(kPassword),
                            &admission_, nullptr, nullptr, ManualClocks());
  EXPECT_FALSE(result);
  EXPECT_EQ(Enrollments().started, before.started);
}

// The peer's time for its hello starts at the offer, which it must wait for:
// the companion's enrolment (however long its slot and derivation take) is
// not charged to it. A time shorter than any enrolment still gets the offer
// written, and a hello that has not come by then ends the bootstrap, which
// tells no one that the hello arrived.
TEST_F(DirectBootstrap, TheFirstMessageTimeStartsAtTheOffer) {
  auto [ours, theirs] = testkit::ConnPair();
  std::atomic<bool> arrived{false};
  auto ctx = base::WithValue(base::Context::Background(), kFirstMessage,
                             FirstMessage{std::chrono::nanoseconds(1), [&] { arrived = true; }});
  auto result = std::async(std::launch::async, [&, conn = std::move(ours)]() mutable {
    return ServeDirect(ctx, std::move(conn), companion_, base::AsBytes(kPassword), &admission_,
                       nullptr, nullptr, ManualClocks());
  });
  auto controller = ASSERT_VALUE(framedrelay::WrapDirect(std::move(theirs), 0));
  EXPECT_TRUE(controller->ReadPayload(base::Context::Background(), framedrelay::kKindOffer));
  // The stream's deadline or the context's, whichever is seen first.
  auto served = result.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(base::Is(served.error(), cspcarrier::ErrIOTimeout) ||
              base::Is(served.error(), base::ErrDeadlineExceeded))
      << served.error();
  EXPECT_FALSE(arrived.load());
}

// With the time to spare, the hello is told as it arrives.
TEST_F(DirectBootstrap, TheArrivedHelloIsTold) {
  auto [ours, theirs] = testkit::ConnPair();
  std::atomic<bool> arrived{false};
  auto ctx = base::WithValue(base::Context::Background(), kFirstMessage,
                             FirstMessage{std::chrono::minutes(5), [&] { arrived = true; }});
  auto result = std::async(std::launch::async, [&, conn = std::move(ours)]() mutable {
    return ServeDirect(ctx, std::move(conn), companion_, base::AsBytes(kPassword), &admission_,
                       nullptr, nullptr, ManualClocks());
  });
  auto conn = ASSERT_VALUE(framedrelay::WrapDirect(std::move(theirs), 0));
  auto client = ASSERT_VALUE(
      testkit::BootstrapClient::ReadOffer(base::Context::Background(), std::move(conn), Options()));
  ASSERT_FALSE(client->SendHello(base::Context::Background()));
  ASSERT_FALSE(client->Finish(base::Context::Background()));
  EXPECT_TRUE(arrived.load());
  ASSERT_FALSE(client->Send(base::Context::Background(), "lan-bootstrap", "lan_join"));
  EXPECT_TRUE(client->Read(base::Context::Background()));
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace cspbootstrap
