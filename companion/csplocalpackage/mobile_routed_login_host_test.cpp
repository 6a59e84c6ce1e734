// The Mobile-routed Login host over the Mobile product on the fake Registry
// scene: the refusals of the open and of a Login, the post-join owner
// retained for the phone while the host is open and released by Close.
#include "companion/csplocalpackage/mobile_routed_login_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/io.h"
#include "base/testing/scripted_random.h"
#include "companion/cspcompanionruntime/login_host.h"
#include "companion/csplocalpackage/companion_post_join_owner.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "companion/csplocalpackage/product_connection_preparation_testing.h"
#include "companion/internal/platform/scratch_dir.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"
#include "testkit/fake_native_caller.h"

namespace csplocalpackage {
namespace {

const base::Error kTouched = base::Error::Fixed("test connection used");

// A connection that only records whether anything used it.
class untouchedConn final : public cspcarrier::Conn {
 public:
  base::IOResult Read(base::MutableByteView) override { return use(); }
  base::IOResult Write(base::ByteView) override { return use(); }
  base::Error Close() override { return use().err; }
  base::Error CloseWrite() override { return use().err; }
  cspcarrier::NetAddress LocalAddr() const override { return {}; }
  cspcarrier::NetAddress RemoteAddr() const override { return {}; }
  base::Error SetDeadline(cspcarrier::Deadline) override { return use().err; }
  base::Error SetReadDeadline(cspcarrier::Deadline) override { return use().err; }
  base::Error SetWriteDeadline(cspcarrier::Deadline) override { return use().err; }
  std::atomic<bool> touched{false};

 private:
  base::IOResult use() {
    touched = true;
    return {0, kTouched};
  }
};

class MobileRoutedLoginHostTest : public testing_util::ProductConnectionPreparationTest {
 protected:
  void SetUp() override {
    ProductConnectionPreparationTest::SetUp();
    MobileCompanionPackageSettings p;
    p.Gate = &gate;
    p.Root = productDir.path();
    p.Passphrase = "correct horse battery staple";
    p.CreateVault = true;
    cspcompanionrecords::MobileControlEpoch epoch;
    epoch.fill(0x21);
    auto sealed =
        ASSERT_VALUE(NewMobileCompanionProductConfig(p, "phone-session.1", epoch, control));
    product = ASSERT_VALUE(OpenMobileCompanionProduct(sealed));
    base::ScriptedRandom seed(trust.Key("companion-a").privateKey.view().first(32));
    ASSERT_VALUE(product->EnsureCompanionIdentity(
        {companion.Realm, companion.PublicID, companion.DisplayName, &seed,
         [&] { return AtMS(companion.RegisteredAtMS); }}));
  }
  void TearDown() override {
    if (product) {
      EXPECT_FALSE(product->Close());
    }
    ProductConnectionPreparationTest::TearDown();
  }
  MobileRoutedProductHostConfig Config() {
    return {native, "companion:000000001", nullptr, nullptr};
  }
  // The product connection's post-join owner, once prepared.
  std::shared_ptr<companionPostJoinOwner> PreparedOwner() {
    EXPECT_TRUE(product->PrepareProductConnection(base::Context::Background()));
    auto [pkg, release] = product->beginPackageUse();
    EXPECT_NE(pkg, nullptr);
    if (!pkg) return nullptr;
    auto owner = pkg->claimProductPostJoinOwner();
    EXPECT_TRUE(owner) << testkit::ErrorOf(owner);
    if (!owner) {
      release();
      return nullptr;
    }
    pkg->releaseProductPostJoinOwner(*owner);
    release();
    return std::dynamic_pointer_cast<companionPostJoinOwner>(*owner);
  }

  platform::ScratchDir productDir;
  std::shared_ptr<testkit::FakeMobileOwnerControl> control =
      std::make_shared<testkit::FakeMobileOwnerControl>();
  std::shared_ptr<MobileCompanionProduct> product;
  std::shared_ptr<testkit::FakeNativeCaller> native =
      std::make_shared<testkit::FakeNativeCaller>("link-none");
};

TEST_F(MobileRoutedLoginHostTest, OpenRefusesWithoutProductCallerEndpointOrUse) {
  auto config = Config();
  config.caller.reset();
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), config),
                      ErrMobileRoutedProductUnavailable);
  config = Config();
  config.endpointID.clear();
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), config),
                      ErrMobileRoutedProductUnavailable);
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(nullptr, Config()),
                      ErrMobileRoutedProductUnavailable);

  // Without a product connection the host carries no owner and holds no use:
  // the product closes while it is open.
  auto routed = ASSERT_VALUE(OpenMobileRoutedProductHost(product.get(), Config()));
  EXPECT_FALSE(product->Close());
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), Config()),
                      ErrMobileRoutedProductUnavailable);
  routed->Close();
}

TEST_F(MobileRoutedLoginHostTest, TheOwnerIsRetainedWhileOpenAndReleasedByClose) {
  auto owner = PreparedOwner();
  ASSERT_TRUE(owner);
  auto routed = ASSERT_VALUE(OpenMobileRoutedProductHost(product.get(), Config()));
  // Retained: a second routed host cannot take it, and nothing of that
  // second open stays behind.
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), Config()),
                      ErrMobilePostJoinOwnerUnavailable);
  EXPECT_ERROR(owner->retainForMobile(), ErrMobilePostJoinOwnerUnavailable);

  routed->Close();
  routed->Close();  // does nothing
  // Released: the phone may retain it again.
  EXPECT_FALSE(owner->retainForMobile());
  owner->releaseFromMobile();
  auto again = ASSERT_VALUE(OpenMobileRoutedProductHost(product.get(), Config()));
  again->Close();
}

TEST_F(MobileRoutedLoginHostTest, AClosingOwnerRefusesTheOpenAndClosesAtTheRelease) {
  auto owner = PreparedOwner();
  ASSERT_TRUE(owner);
  auto routed = ASSERT_VALUE(OpenMobileRoutedProductHost(product.get(), Config()));
  owner->Close();  // put off while the phone holds it
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), Config()),
                      ErrMobilePostJoinOwnerUnavailable);
  routed->Close();  // the close happens now
  EXPECT_ERROR(owner->retainForMobile(), ErrMobilePostJoinOwnerUnavailable);
  EXPECT_RESULT_ERROR(OpenMobileRoutedProductHost(product.get(), Config()),
                      ErrMobilePostJoinOwnerUnavailable);
}

TEST_F(MobileRoutedLoginHostTest, LoginRefusalsRunNoLogin) {
  auto routed = ASSERT_VALUE(OpenMobileRoutedProductHost(product.get(), Config()));
  auto conn = std::make_shared<untouchedConn>();
  cspsessionhosts::LocalLoginConsent consent = [](const base::Context&,
                                                  const cspsessionhosts::LoginConsentPrompt&) {
    return std::tuple<bool, base::Error>{true, {}};
  };
  cspapplicationruntime::ReadinessObserver ready = [] { return base::Error(); };
  const auto bg = base::Context::Background();
  auto ended = base::WithCancel(bg);
  ended.cancel();

  EXPECT_ERROR(routed->RunObserved(bg, conn, consent, nullptr),
               ErrMobileRoutedReadinessObserverRequired);
  struct StreamCase {
    std::string stream;
    bool observer;
  };
  const StreamCase streams[] = {
      {"p" + std::string(128, 'x'), true},
      {"-phone", true},
      {"", true},
      {".phone", true},
      {"phone owner", true},
      {"phone-owner.1", false},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.stream);
    EXPECT_ERROR(
        routed->RunStreamObserved(bg, conn, c.stream, consent, c.observer ? ready : nullptr),
        ErrMobileRoutedOwnerStreamRejected);
  }
  EXPECT_ERROR(routed->RunObserved(ended.ctx, conn, consent, ready),
               ErrMobileRoutedLoginUnavailable);
  EXPECT_ERROR(routed->RunObserved(bg, nullptr, consent, ready), ErrMobileRoutedLoginUnavailable);
  EXPECT_ERROR(routed->RunObserved(bg, conn, nullptr, ready), ErrMobileRoutedLoginUnavailable);
  EXPECT_ERROR(routed->RunStreamObserved(ended.ctx, conn, "phone-owner.1", consent, ready),
               ErrMobileRoutedLoginUnavailable);
  EXPECT_FALSE(conn->touched);

  // After Close a valid Login reaches the closed Login host, whose refusal
  // comes back unchanged (and which closes the connection).
  routed->Close();
  EXPECT_ERROR(routed->RunStreamObserved(bg, conn, std::string(128, 'p'), consent, ready),
               cspcompanionruntime::ErrLoginHostUnavailable);
  EXPECT_TRUE(conn->touched);
}

}  // namespace
}  // namespace csplocalpackage
