// The client tests' shared pieces: a trust holding one bundle, an authority
// and a write gate that do as told, and a fixture with manual wall and
// continuous clocks whose client dials the fake registry over loopback TCP.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "companion/cspcarrier/tcp.h"
#include "companion/cspregistryv2/client.h"
#include "companion/cspregistryv2/client_exchange.h"
#include "companion/cspregistryv2/cspregistryv2_testing.h"
#include "companion/cspregistryv2/registry_execution_stage.h"
#include "mediaworker/continuous/testing/manual_clock.h"
#include "testkit/error_assert.h"
#include "testkit/fake_registry.h"

namespace cspregistryv2 {

inline base::WallTime At(std::uint64_t ms) {
  return base::WallTime::FromUnixMillis(static_cast<std::int64_t>(ms));
}

inline const base::FixedError ErrBundleNotCurrent{"test bundle not current"};

class fakeTrust : public clientTrust {
 public:
  explicit fakeTrust(cspidentity::RegistryTrustBundle bundle) : bundle_(std::move(bundle)) {}
  base::Result<std::optional<cspidentity::RegistryTrustBundle>> Load(
      base::WallTime) const override {
    std::lock_guard lock(mu_);
    return std::optional(bundle_);
  }
  base::Error RequireCurrent(const cspidentity::RegistryTrustBundle& bundle,
                             base::WallTime now) const override {
    std::lock_guard lock(mu_);
    if (!(bundle == bundle_) || bundle.ValidateAt(now, 0)) return ErrBundleNotCurrent;
    return {};
  }
  void Set(cspidentity::RegistryTrustBundle bundle) {
    std::lock_guard lock(mu_);
    bundle_ = std::move(bundle);
  }

 private:
  mutable std::mutex mu_;
  cspidentity::RegistryTrustBundle bundle_;
};

inline const base::FixedError ErrRefused{"test gate refused"};

class acceptingAuthority : public authenticatedClientAuthority {
 public:
  explicit acceptingAuthority(cspidentity::RegistryTrustBundle bundle) : bundle_(bundle) {}
  base::Error validateAt(base::WallTime) const override { return {}; }
  base::Error requireFresh(base::WallTime, std::int64_t) const override { return {}; }
  const cspidentity::RegistryTrustBundle& bundle() const override { return bundle_; }
  base::Error acceptsRendezvousProof(base::ByteView, std::string_view) const override { return {}; }
  base::Error acceptsPostJoinProof(base::ByteView, std::string_view, base::WallTime,
                                   std::int64_t) const override {
    return {};
  }

 private:
  cspidentity::RegistryTrustBundle bundle_;
};

class scriptedGate : public AccountAdmissionWriteGate {
 public:
  enum class Mode { kAdmit, kRefuse, kWriteThenFail };
  explicit scriptedGate(Mode mode) : mode_(mode) {}
  base::Error UseForNewAdmission(const base::Context&, std::string_view grant, base::ByteView,
                                 const std::function<base::WallTime()>&,
                                 const std::function<base::Error()>& write) override {
    grant_ = std::string(grant);
    if (mode_ == Mode::kRefuse) return ErrRefused;
    base::Error err = write();
    return mode_ == Mode::kWriteThenFail ? ErrRefused : err;
  }
  std::string grant_;

 private:
  Mode mode_;
};

class ClientTest : public RegistryWireTest {
 protected:
  explicit ClientTest(testkit::FakeRegistryOptions options = {}) : registry(std::move(options)) {
    registry.AddBinding(companion);
  }

  void SetUp() override {
    ASSERT_FALSE(registry.Start());
    // The fake's clock runs from the client's manual wall time.
    auto now = static_cast<std::uint64_t>(ASSERT_VALUE(base::SystemWallClock().Now().UnixMillis()));
    registry.SetClockSkew(std::chrono::milliseconds(static_cast<std::int64_t>(kT0 + 1000) -
                                                    static_cast<std::int64_t>(now)));
    bundle = registry.Bundle();
    registryTrust = std::make_shared<fakeTrust>(bundle);
  }

  ClientParts Parts() {
    ClientParts p;
    p.trust = registryTrust;
    p.dial = [this, address = registry.Address()](
                 const base::Context& ctx,
                 const CheckFunc& check) -> base::Result<std::unique_ptr<cspcarrier::Conn>> {
      if (check && check()) return base::Fail(base::Error::New("dial check failed"));
      dials.fetch_add(1);
      return cspcarrier::DialTCP(ctx, address);
    };
    p.random = &base::SystemRandom();
    p.wallClock = [this] { return wall.Now(); };
    p.continuous = mono;
    p.transport = RegistryTransport::ForEndpoint(registry.Endpoint());
    return p;
  }
  std::shared_ptr<Client> NewClient() { return Client::New(Parts()); }

  static testkit::FaultPlan Fault(testkit::RegistryFault fault) {
    testkit::FaultPlan plan;
    plan.fault = fault;
    return plan;
  }
  // Every connection the fake has finished, once `count` have.
  std::vector<testkit::RegistryConnection> Connections(std::size_t count) {
    EXPECT_TRUE(registry.WaitForConnections(count));
    return registry.Connections();
  }
  // The handler of `operation` answers with `result` (empty: "unavailable").
  void Answer(std::string_view operation, base::Bytes result) {
    registry.SetHandler(operation, [result](const testkit::RegistryCall&) {
      return testkit::RegistryAnswer{result};
    });
  }

  base::Bytes ChallengePayload(std::string_view action = kActionRegister) {
    return ASSERT_VALUE(cspwire::Marshal(
        ChallengeRequest{companion.Realm, std::string(action), companion.PublicID}));
  }
  std::shared_ptr<preparedRequest> Prepared(const std::shared_ptr<Client>& client) {
    return ASSERT_VALUE(client->prepareWithAccount(kOpChallenge, ChallengePayload(), "", {}));
  }

  static std::string Stage(const base::Error& err) { return RegistryExecutionFailureStage(err); }
  static bool IsExecutionFailure(const base::Error& err) {
    return base::As<registryExecutionFailure>(err) != nullptr &&
           err.Message() == kServiceUnavailableText;
  }

  testkit::FakeRegistry registry;
  cspidentity::RegistryTrustBundle bundle;
  std::shared_ptr<fakeTrust> registryTrust;
  base::ManualWallClock wall{At(kT0 + 1000)};
  std::shared_ptr<continuous::ManualClock> mono =
      std::make_shared<continuous::ManualClock>(5'000'000'000);
  std::atomic<int> dials{0};
};

}  // namespace cspregistryv2
