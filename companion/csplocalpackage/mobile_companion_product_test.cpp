// The Mobile companion product over a real package on a temporary vault: the
// sealing and the start, the copies the configuration keeps, the answers
// without a use, Close once and Close while a forwarded call runs.
#include "companion/csplocalpackage/mobile_companion_product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/testing/scripted_random.h"
#include "companion/cspbootstrap/server.h"
#include "companion/cspcompanionruntime/mobile_detach_control.h"
#include "companion/cspcompanionruntime/runtime.h"
#include "companion/csplocalpackage/product_connection_preparation.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/cspsessionhosts/direct_lan_config.h"
#include "companion/cspsessionhosts/maintenance_continuation_testing.h"
#include "companion/cspsessionhosts/product_run_config.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"

namespace csplocalpackage {
namespace {

constexpr std::string_view kPassphrase = "correct horse battery staple";

cspcompanionrecords::MobileControlEpoch Epoch(std::uint8_t fill = 0x5A) {
  cspcompanionrecords::MobileControlEpoch e;
  e.fill(fill);
  return e;
}

class MobileCompanionProductTest : public ::testing::Test {
 protected:
  MobileCompanionPackageSettings Package() const {
    MobileCompanionPackageSettings p;
    p.Gate = &gate;
    p.Root = dir.path();
    p.Passphrase = std::string(kPassphrase);
    p.CreateVault = true;
    return p;
  }
  std::shared_ptr<MobileCompanionProduct> Open(const MobileCompanionPackageSettings& package) {
    auto sealed = NewMobileCompanionProductConfig(package, "phone-session.1", Epoch(), control);
    EXPECT_TRUE(sealed) << testkit::ErrorOf(sealed);
    if (!sealed) return nullptr;
    auto product = OpenMobileCompanionProduct(*sealed);
    EXPECT_TRUE(product) << testkit::ErrorOf(product);
    return product ? *product : nullptr;
  }
  bool Opened() const {
    return std::filesystem::exists(std::filesystem::path(dir.path()) / "data");
  }

  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  platform::ScratchDir dir;
  std::shared_ptr<testkit::FakeMobileOwnerControl> control =
      std::make_shared<testkit::FakeMobileOwnerControl>();
};

TEST_F(MobileCompanionProductTest, SessionIdentifiers) {
  const std::string longest = "A" + std::string(127, 'b');
  struct Case {
    std::string id;
    bool accepted;
  };
  const Case cases[] = {
      {longest, true},          {"7", true},        {"a.b_c:d-e", true},
      {longest + "c", false},   {"", false},        {".phone", false},
      {"_phone", false},        {":phone", false},  {"-phone", false},
      {"phone session", false}, {"phone/1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto sealed = NewMobileCompanionProductConfig(Package(), c.id, Epoch(), control);
    if (c.accepted) {
      ASSERT_TRUE(sealed) << testkit::ErrorOf(sealed);
      EXPECT_EQ(sealed->sessionID(), c.id);
    } else {
      EXPECT_RESULT_ERROR(sealed, ErrMobileProductConfig);
    }
  }
}

TEST_F(MobileCompanionProductTest, SealingRefusesEveryBrokenRuleAndOpensNothing) {
  cspendpointcatalog::MobileDetachProductAdapter* preset =
      reinterpret_cast<cspendpointcatalog::MobileDetachProductAdapter*>(&gate);  // never called
  struct Case {
    const char* name;
    std::function<void(MobileCompanionPackageSettings&, cspcompanionrecords::MobileControlEpoch&,
                       std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl>&)>
        breakIt;
  };
  const Case cases[] = {
      {"zero epoch", [](auto&, auto& e, auto&) { e.fill(0); }},
      {"no control", [](auto&, auto&, auto& c) { c.reset(); }},
      {"empty passphrase", [](auto& p, auto&, auto&) { p.Passphrase.clear(); }},
      {"preset adapter", [&](auto& p, auto&, auto&) { p.MobileDetachProduct = preset; }},
      {"no gate", [](auto& p, auto&, auto&) { p.Gate = nullptr; }},
      {"empty root", [](auto& p, auto&, auto&) { p.Root.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto package = Package();
    cspcompanionrecords::MobileControlEpoch epoch = Epoch();
    std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> owner = control;
    c.breakIt(package, epoch, owner);
    EXPECT_RESULT_ERROR(NewMobileCompanionProductConfig(package, "phone-session.1", epoch, owner),
                        ErrMobileProductConfig);
  }
  // An epoch with one byte set is enough.
  cspcompanionrecords::MobileControlEpoch one{};
  one[31] = 1;
  EXPECT_TRUE(NewMobileCompanionProductConfig(Package(), "phone-session.1", one, control));

  // The only configuration that breaks the rules at the start is one that
  // was never sealed.
  MobileCompanionProductConfig unsealed;
  EXPECT_RESULT_ERROR(OpenMobileCompanionProduct(unsealed), ErrMobileProductStart);
  EXPECT_FALSE(Opened());
}

TEST_F(MobileCompanionProductTest, ThePackageOpensWithTheSealedCopies) {
  auto package = Package();
  cspcompanionrecords::Settings initial = cspcompanionrecords::DefaultSettings();
  initial.KeepWaiting = true;
  package.InitialSettings = initial;
  auto sealed =
      ASSERT_VALUE(NewMobileCompanionProductConfig(package, "phone-session.1", Epoch(), control));

  // The caller's later changes: a refused-word list that now names the
  // passphrase, and another settings record.
  package.RefusedPassphraseWords.push_back(std::string(kPassphrase));
  package.InitialSettings->KeepWaiting = false;
  package.InitialSettings->Domain = "changed";
  package.Passphrase = "x";

  auto product = ASSERT_VALUE(OpenMobileCompanionProduct(sealed));
  cspcompanionrecords::Settings got = product->Settings();
  EXPECT_TRUE(got.KeepWaiting);
  EXPECT_EQ(got.Domain, initial.Domain);
  EXPECT_EQ(got.Revision, 1u);
  // Unpadded base64url of 32 bytes of 0x5A.
  EXPECT_EQ(product->controlEpochText(), "WlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlo");
  EXPECT_FALSE(product->Close());
}

TEST_F(MobileCompanionProductTest, APackageOpeningErrorIsReturnedUnchanged) {
  auto package = Package();
  package.CreateVault = false;
  auto sealed =
      ASSERT_VALUE(NewMobileCompanionProductConfig(package, "phone-session.1", Epoch(), control));
  EXPECT_RESULT_ERROR(OpenMobileCompanionProduct(sealed), ErrVaultMissing);
}

TEST_F(MobileCompanionProductTest, AfterCloseNoUseIsTaken) {
  auto product = Open(Package());
  ASSERT_TRUE(product);
  EXPECT_FALSE(product->Settings() == cspcompanionrecords::Settings());
  EXPECT_FALSE(product->MobileDetached());

  const base::Error first = product->Close();
  EXPECT_FALSE(first);
  EXPECT_TRUE(product->Close().SameAs(first));

  const auto ctx = base::Context::Background();
  EXPECT_TRUE(product->Settings() == cspcompanionrecords::Settings());
  EXPECT_RESULT_ERROR(product->EnsureCompanionIdentity({}), ErrMobileProductUnavailable);
  EXPECT_RESULT_ERROR(product->PrepareProductConnection(ctx), ErrMobileProductUnavailable);
  EXPECT_FALSE(product->AbandonPreparedProductConnection({}));
  EXPECT_RESULT_ERROR(product->RegistryTime(), ErrMobileRegistryTimeUnavailable);
  EXPECT_RESULT_ERROR(product->MaintenanceTime(), ErrMobileMaintenanceTimeUnavailable);
  auto ok = [] { return base::Error(); };
  EXPECT_ERROR(product->RunProductConnectionObserved(ctx, {}, ok, ok, ok),
               ErrMobileObservedProductUnavailable);
  EXPECT_ERROR(product->ServeProductRegistryBootstrap(ctx, {}, {}, false),
               ErrMobileRegistryBootstrapUnavailable);
  EXPECT_RESULT_ERROR(product->StartDirectLAN(ctx, {}), cspsessionhosts::ErrMobileDirectLAN);
  EXPECT_RESULT_ERROR(product->HandleAuthenticatedMobileOwnerControl(ctx, "{}", {}),
                      ErrMobileCompanionDetachControlUnavailable);
  EXPECT_FALSE(product->MobileDetached());
  EXPECT_FALSE(product->MobileDetachInProgress());
  EXPECT_FALSE(product->InvalidatePreparedDirectDetach(ctx));
  auto [pkg, release] = product->beginPackageUse();
  EXPECT_EQ(pkg, nullptr);
  release();

  EXPECT_FALSE(closeMobileCompanionProduct(nullptr));
}

TEST_F(MobileCompanionProductTest, AnEndedContextNeverReachesThePackage) {
  auto product = Open(Package());
  ASSERT_TRUE(product);
  auto ended = base::WithCancel(base::Context::Background());
  ended.cancel();
  auto ok = [] { return base::Error(); };
  EXPECT_RESULT_ERROR(product->PrepareProductConnection(ended.ctx), ErrMobileProductUnavailable);
  EXPECT_ERROR(product->RunProductConnectionObserved(ended.ctx, {}, ok, ok, ok),
               ErrMobileObservedProductUnavailable);
  EXPECT_ERROR(product->ServeProductRegistryBootstrap(ended.ctx, {}, {}, false),
               ErrMobileRegistryBootstrapUnavailable);
  EXPECT_RESULT_ERROR(product->HandleAuthenticatedMobileOwnerControl(ended.ctx, "{}", {}),
                      ErrMobileCompanionDetachControlUnavailable);
  EXPECT_FALSE(product->InvalidatePreparedDirectDetach(ended.ctx));
  // The package itself answers a live context with its own errors.
  EXPECT_RESULT_ERROR(product->PrepareProductConnection(base::Context::Background()),
                      ErrProductIdentityUnavailable);
  EXPECT_FALSE(product->Close());
}

TEST_F(MobileCompanionProductTest, AMissingObserverLeavesNoUseBehind) {
  auto product = Open(Package());
  ASSERT_TRUE(product);
  auto ok = [] { return base::Error(); };
  const std::function<base::Error()> none;
  const auto ctx = base::Context::Background();
  EXPECT_ERROR(product->RunProductConnectionObserved(ctx, {}, none, ok, ok),
               ErrMobileObservedProductUnavailable);
  EXPECT_ERROR(product->RunProductConnectionObserved(ctx, {}, ok, none, ok),
               ErrMobileObservedProductUnavailable);
  EXPECT_ERROR(product->RunProductConnectionObserved(ctx, {}, ok, ok, none),
               ErrMobileObservedProductUnavailable);
  // Close waits for every use: it completes, so none is left.
  EXPECT_FALSE(product->Close());
}

TEST_F(MobileCompanionProductTest, CloseCancelsAUseAndWaitsForItsRelease) {
  auto product = Open(Package());
  ASSERT_TRUE(product);
  // A release may run any number of times; it counts once.
  auto first = product->beginContextUse(base::Context::Background());
  ASSERT_NE(first.package, nullptr);
  first.release();
  first.release();
  EXPECT_TRUE(first.ctx.Done());

  auto held = product->beginContextUse(base::Context::Background());
  ASSERT_NE(held.package, nullptr);
  EXPECT_FALSE(held.ctx.Done());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_FALSE(product->Close());
    closed = true;
  });
  // Closing cancels the use's context first, then waits for the use.
  EXPECT_TRUE(held.ctx.WaitFor(std::chrono::hours(1)));
  EXPECT_FALSE(closed);
  // No new use once closing has begun.
  EXPECT_EQ(product->beginContextUse(base::Context::Background()).package, nullptr);
  held.release();
  closer.join();
  EXPECT_TRUE(closed);
}

// The owner's control messages as the phone sends them to this product.
std::string OwnerMessage(const MobileCompanionProduct& product, std::uint64_t sequence,
                         std::string_view action, std::string_view reference = "") {
  std::string m = R"({"version":1,"type":"mobile_detach_control_v1","session_id":")" +
                  product.sessionID() + R"(","control_epoch":")" + product.controlEpochText() +
                  R"(","sequence":)" + std::to_string(sequence) + R"(,"action":")" +
                  std::string(action) + "\"";
  if (!reference.empty()) m += R"(,"confirmation_ref":")" + std::string(reference) + "\"";
  return m + "}";
}

// The reference of a successful prepare's answer, or "".
std::string ReferenceOf(const std::string& answer) {
  constexpr std::string_view key = R"("confirmation_ref":")";
  auto at = answer.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return answer.substr(at, answer.find('"', at) - at);
}

// The runtime's continuation store claims through the owner only when the
// owner's control also answers source claims.
TEST_F(MobileCompanionProductTest, ContinuationClaimsReachTheOwnerOnlyWhenItAnswersClaims) {
  auto claiming = std::make_shared<testkit::FakeClaimingMobileOwnerControl>();
  claiming->ScriptClaim([](const base::Context&,
                           std::string_view claim) -> base::Result<std::string> {
    constexpr std::string_view kKey = R"("claim_id":")";
    const auto at = claim.find(kKey);
    if (at == std::string_view::npos) return base::Fail(base::Error::Fixed("no claim_id"));
    const auto from = at + kKey.size();
    const std::string id(claim.substr(from, claim.find('"', from) - from));
    return R"({"version":1,"type":"maintenance_continuation_source_claim_result_v1","session_id":"phone-session.1",)"
           R"("control_epoch":")" +
           cspcompanionrecords::mobileControlEpochText(Epoch()) + R"(","claim_id":")" + id +
           R"(","claimed":true,"remaining_ms":60000})";
  });
  struct Case {
    const char* name;
    std::shared_ptr<cspcompanionrecords::MobileCompanionAuthenticatedControl> owner;
    bool claims;
  };
  const Case cases[] = {{"plain control", control, false}, {"claiming control", claiming, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScratchDir root;
    auto package = Package();
    package.Root = root.path();
    auto sealed =
        ASSERT_VALUE(NewMobileCompanionProductConfig(package, "phone-session.1", Epoch(), c.owner));
    auto product = ASSERT_VALUE(OpenMobileCompanionProduct(sealed));
    {
      auto [pkg, release] = product->beginPackageUse();
      ASSERT_NE(pkg, nullptr);
      cspsessionhosts::testing::ContinuationScene scene;
      scene.target = &pkg->runtime()->continuations();
      ASSERT_TRUE(scene.Prepare(0));
      auto reserved = scene.Reserve(0);
      ASSERT_TRUE(reserved.continuation);
      base::Error claimed = pkg->runtime()->continuations().claim(
          scene.owner.ctx, reserved.continuation, "enrollment", "");
      if (c.claims) {
        EXPECT_FALSE(claimed) << claimed;
      } else {
        EXPECT_ERROR(claimed, cspsessionhosts::ErrMaintenanceContinuationUnavailable);
      }
      release();
    }
    EXPECT_FALSE(product->Close());
  }
  const auto sent = claiming->Claimed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find(R"("session_id":"phone-session.1","control_epoch":")" +
                         cspcompanionrecords::mobileControlEpochText(Epoch())),
            std::string::npos)
      << sent[0];
}

TEST_F(MobileCompanionProductTest, OwnerMessagesRaceADetachAndClose) {
  auto product = Open(Package());
  ASSERT_TRUE(product);
  const auto bg = base::Context::Background();
  // One detach confirmed before the race, so its worker runs beside it.
  const std::string prepared = ASSERT_VALUE(
      product->HandleAuthenticatedMobileOwnerControl(bg, OwnerMessage(*product, 1, "prepare"), {}));
  const std::string reference = ReferenceOf(prepared);
  ASSERT_FALSE(reference.empty()) << prepared;
  std::atomic<std::uint64_t> sequence{2};
  if (!reference.empty()) {
    EXPECT_TRUE(product->HandleAuthenticatedMobileOwnerControl(
        bg, OwnerMessage(*product, sequence++, "confirm", reference), {}));
  }

  constexpr int kTasks = 4;
  std::latch started(kTasks);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      started.count_down();
      std::string last;
      for (int i = 0; i < 200; ++i) {
        const std::uint64_t n = sequence++;
        std::string message;
        switch ((t + i) % 3) {
          case 0:
            message = OwnerMessage(*product, n, "status");
            break;
          case 1:
            message = OwnerMessage(*product, n, "prepare");
            break;
          default:
            message = OwnerMessage(*product, n, "confirm", last.empty() ? "none" : last);
            break;
        }
        auto answer = product->HandleAuthenticatedMobileOwnerControl(bg, message, {});
        if (answer) {
          if (auto r = ReferenceOf(*answer); !r.empty()) last = r;
          (void)product->MobileDetached();
          (void)product->MobileDetachInProgress();
          continue;
        }
        // Sequences are drawn before the messages race, so an older one
        // may arrive after a newer one; after Close nothing is handled.
        if (!base::Is(answer.error(), cspcompanionruntime::ErrMobileDetachStale) &&
            !base::Is(answer.error(), ErrMobileCompanionDetachControlUnavailable)) {
          ++unexpected;
        }
        if (base::Is(answer.error(), ErrMobileCompanionDetachControlUnavailable)) return;
      }
    });
  }
  started.wait();
  std::thread invalidate([&] { (void)product->InvalidatePreparedDirectDetach(bg); });
  EXPECT_FALSE(product->Close());
  for (auto& task : tasks) task.join();
  invalidate.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_RESULT_ERROR(product->HandleAuthenticatedMobileOwnerControl(
                          bg, OwnerMessage(*product, sequence++, "status"), {}),
                      ErrMobileCompanionDetachControlUnavailable);
}

// The product on the fake Registry scene: a real preparation can be held at
// the Registry while the product closes.
class MobileCompanionProductSceneTest : public testing_util::ProductConnectionPreparationTest {
 protected:
  void OpenProduct() {
    MobileCompanionPackageSettings p;
    p.Gate = &gate;
    p.Root = productDir.path();
    p.Passphrase = std::string(kPassphrase);
    p.CreateVault = true;
    auto sealed =
        ASSERT_VALUE(NewMobileCompanionProductConfig(p, "phone-session.1", Epoch(), control));
    product = ASSERT_VALUE(OpenMobileCompanionProduct(sealed));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    auto stored = ASSERT_VALUE(product->EnsureCompanionIdentity(
        {companion.Realm, companion.PublicID, companion.DisplayName, &seed,
         [&] { return AtMS(companion.RegisteredAtMS); }}));
    ASSERT_TRUE(stored.Equal(companion));
  }
  void TearDown() override {
    if (product) {
      EXPECT_FALSE(product->Close());
    }
    ProductConnectionPreparationTest::TearDown();
  }

  platform::ScratchDir productDir;
  std::shared_ptr<testkit::FakeMobileOwnerControl> control =
      std::make_shared<testkit::FakeMobileOwnerControl>();
  std::shared_ptr<MobileCompanionProduct> product;
};

TEST_F(MobileCompanionProductSceneTest, CloseDuringAForwardedCallCancelsItAndClosesAfterIt) {
  ASSERT_NO_FATAL_FAILURE(OpenProduct());
  const std::size_t before = registry.Connections().size();
  registry.SetFault({.fault = testkit::RegistryFault::kHold});

  std::atomic<bool> returned{false};
  base::Result<cspcompanionrecords::ConnectionInfoPublication> prepared =
      base::Fail(base::Error::Fixed("not run"));
  std::thread call([&] {
    prepared = product->PrepareProductConnection(base::Context::Background());
    returned = true;
  });
  ASSERT_TRUE(registry.WaitForRequests(before + 1));
  EXPECT_FALSE(returned);  // held at the Registry
  // Close cancels the call's context and waits for its use (the use ends
  // as the package's preparation returns), then closes the package.
  EXPECT_FALSE(product->Close());
  call.join();
  EXPECT_TRUE(returned);
  // The package's own refusal of the cancelled preparation, not the
  // product's refusal of a call without a use.
  ASSERT_FALSE(prepared);
  EXPECT_FALSE(base::Is(prepared.error(), ErrMobileProductUnavailable)) << prepared.error();
  registry.ReleaseHeld();
  EXPECT_RESULT_ERROR(product->RegistryTime(), ErrMobileRegistryTimeUnavailable);
}

TEST_F(MobileCompanionProductSceneTest, APreparationThroughTheProductReachesThePackage) {
  ASSERT_NO_FATAL_FAILURE(OpenProduct());
  auto publication = ASSERT_VALUE(product->PrepareProductConnection(base::Context::Background()));
  EXPECT_TRUE(product->RegistryTime());
  EXPECT_TRUE(product->AbandonPreparedProductConnection(publication));
  EXPECT_FALSE(product->AbandonPreparedProductConnection(publication));
}

}  // namespace
}  // namespace csplocalpackage
