// Test-only: the start path end to end — the agent call service with its
// interceptor chain, the start adapter, the endpoint's prompt loop, the start
// service over a real broker and vault, and the supervisor authorizer over a
// real supervisor. The derived test supplies the presenter.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/testing/manual_clock.h"
#include "companion/attachsupervisor/companion_supervisor_testing.h"
#include "companion/cspstartendpoint/endpoint_testing.h"
#include "companion/cspstartlink/adapter.h"
#include "companion/cspstartrequest/vault_persistence_testing.h"
#include "companion/linkapi/interceptor_chain.h"
#include "companion/linkapi/service.h"
#include "testkit/error_assert.h"
#include "testkit/fake_native_caller.h"

namespace cspstartlink::testing_util {

inline constexpr std::string_view kStartOptions =
    R"({"platform":"linux","console_start":true,"ocr_layout_detection":false,)"
    R"("artifact_source":"lan","return_profile":"direct_lan","target_network":"office",)"
    R"("internet_sharing":false,"authorization_mode":"bounded","capabilities":["fs.read","exec.run"],)"
    R"("lifetime_seconds":3600,"keep_mobile_connected":true})";

inline cspsupervisor::EffectiveConsent StartConsent(std::uint8_t recordHash = 0xC1) {
  auto c = attachsupervisor::testing_util::CompleteConsent();
  c.ConsentRecordHash = cspstartrequest::testing_util::Filled<32>(recordHash);
  c.Lifetime = "until_local_revocation";
  c.AuthorizationExpiry = base::WallTime();
  c.Capabilities = {"exec.run", "fs.read"};
  return c;
}

class StartPathFixture : public cspstartrequest::testing_util::VaultTest {
 protected:
  // Builds the presenter over `service`; nullptr fails the set-up.
  virtual std::unique_ptr<cspstartendpoint::Presenter> MakePresenter() = 0;

  void SetUp() override {
    using cspstartrequest::testing_util::Filled;
    VaultTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = attachsupervisor::CompanionSupervisor::New(
        &gate, attachsupervisor::StartupOrigin("local_cli"), true, &consentStore, &journal, 1,
        nullptr, &loader, {});
    ASSERT_TRUE(s) << testkit::ErrorOf(s);
    sup = *s;
    ASSERT_FALSE(sup->Start());
    attachsupervisor::CompanionSupervisorTestPeer::Serve(*sup, 1, StartConsent());

    broker = ASSERT_VALUE(cspstartrequest::NewAt(persistence.get(), 2, wall.Now()));
    authorizer = ASSERT_VALUE(cspstartapi::NewSupervisorAuthorizer(sup.get()));
    service = ASSERT_VALUE(cspstartapi::New(broker.get(), authorizer.get()));
    presenter = MakePresenter();
    ASSERT_NE(presenter, nullptr);
    endpoint = ASSERT_VALUE(cspstartendpoint::NewWithClocks(base::Context::Background(),
                                                            service.get(), presenter.get(), wall,
                                                            base::SystemContinuousClock()));
    adapter = ASSERT_VALUE(New(endpoint.get(), authorizer.get()));
    auto chain = ASSERT_VALUE(linkapi::NewInterceptorChain({adapter}));

    linkapi::ServiceConfig c;
    c.EndpointType = "companion";
    c.EndpointID = "ep-1";
    c.SessionID = "s-1";
    c.ExpiresAt = now() + std::chrono::hours(1);
    c.GrantVersion = 1;
    c.SequenceBase = std::uint64_t{1} << 20;
    c.Capabilities = {"mobile.companion.control", "operation.observe", "operation.cancel"};
    c.Caller = std::make_shared<testkit::FakeNativeCaller>("s-1");
    c.Interceptor = chain;
    c.EffectiveGrantHash = StartConsent().GrantHash;
    calls = ASSERT_VALUE(linkapi::newServiceWithClock(std::move(c), [this] { return now(); }));
    deadline = now() + std::chrono::seconds(30);
  }
  void TearDown() override {
    if (endpoint) endpoint->Close();
    if (authorizer) authorizer->Close();
    // The presenter may lean on state the derived test owns: let it go (and
    // what uses it) while that state is still alive.
    calls.reset();
    adapter.reset();
    endpoint.reset();
    presenter.reset();
  }

  linkapi::SystemTime now() const {
    auto ms = wall.Now().UnixMillis();
    return linkapi::SystemTime(std::chrono::milliseconds(ms ? *ms : 0));
  }
  linkapi::Call CallOf(std::string op, std::string args, std::string key = "") {
    using cspstartrequest::testing_util::Filled;
    linkapi::Call c;
    c.RequestID = "req-" + std::to_string(++requests);
    c.Operation = std::move(op);
    c.Arguments = std::move(args);
    c.IdempotencyKey = std::move(key);
    auto b = std::make_shared<linkapi::ApplicationBinding>();
    b->AttachmentID = Filled<32>(1);
    b->GrantVersion = 1;
    b->EffectiveGrantHash = StartConsent().GrantHash;
    b->BootGeneration = sup->BootGeneration().bytes();
    b->ChannelSlotID = Filled<32>(1);
    b->ChannelGeneration = 1;
    b->CanonicalRequestDigest = Filled<32>(9);
    b->DeadlineAt = deadline;
    b->DeadlineKind = "accept_by";
    b->ExplicitDeadline = true;
    c.ApplicationBinding = b;
    return c;
  }
  static std::string Key(std::uint8_t k) {
    return base::EncodeBase64url(cspstartrequest::testing_util::Filled<32>(k));
  }
  static std::string RefArgs(std::string_view ref, std::string_view extra = "") {
    return "{\"operation_ref\":\"" + std::string(ref) + "\"" + std::string(extra) + "}";
  }
  static std::string Internal(const std::string& external) {
    auto r = cspstartendpoint::internalOperationRef(external);
    return r ? *r : "";
  }
  // The status object the call service moved into the context delta.
  static std::string Progress(const linkapi::Result& r) {
    if (!r.Context || !r.Context->Input) return "";
    auto it = r.Context->Input->find("operation");
    return it == r.Context->Input->end() ? "" : it->second;
  }

  base::ManualWallClock wall{base::WallTime::FromUnixMillis(1750000000000)};
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  attachsupervisor::NullConsentPersistence consentStore;
  attachsupervisor::NullJournalPersistence journal;
  attachsupervisor::FakeStartupLoader loader;
  std::shared_ptr<attachsupervisor::CompanionSupervisor> sup;
  std::unique_ptr<cspstartrequest::Broker> broker;
  std::unique_ptr<cspstartapi::SupervisorAuthorizer> authorizer;
  std::unique_ptr<cspstartapi::Service> service;
  std::unique_ptr<cspstartendpoint::Presenter> presenter;
  std::unique_ptr<cspstartendpoint::Endpoint> endpoint;
  std::shared_ptr<Adapter> adapter;
  std::shared_ptr<linkapi::Service> calls;
  linkapi::SystemTime deadline{};
  int requests = 0;
};

}  // namespace cspstartlink::testing_util
