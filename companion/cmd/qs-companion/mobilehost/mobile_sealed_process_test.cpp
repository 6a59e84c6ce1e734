// The sealed Mobile product process: opening on a fresh and an existing
// vault, the refusals that leave nothing open, the commands' configuration
// and close.
#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process_testing.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/mobile_companion_product.h"
#include "testkit/error_assert.h"
#include "testkit/fake_mobile_owner_control.h"
#include "testkit/fake_mobile_product_lane.h"

namespace mobilehost {
namespace {

namespace fs = std::filesystem;
using testing_util::SealedMobileProcessTest;

std::vector<fs::path> nativeRoots(const std::string& root) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with("native-")) out.push_back(entry.path());
  }
  return out;
}

// Makes the vault in `root` with the given settings, as an earlier run would
// have left it.
void makeVault(const std::string& root, std::string_view passphrase,
               std::optional<cspcompanionrecords::Settings> settings) {
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  csplocalpackage::MobileCompanionPackageSettings p;
  p.Gate = &gate;
  p.Root = root;
  p.Passphrase = std::string(passphrase);
  p.CreateVault = true;
  p.InitialSettings = std::move(settings);
  cspcompanionrecords::MobileControlEpoch epoch;
  epoch.fill(0x11);
  auto control = std::make_shared<testkit::FakeMobileOwnerControl>();
  auto sealed = ASSERT_VALUE(
      csplocalpackage::NewMobileCompanionProductConfig(p, "earlier.run", epoch, control));
  auto product = ASSERT_VALUE(csplocalpackage::OpenMobileCompanionProduct(sealed));
  EXPECT_FALSE(product->Close());
}

cspcompanionrecords::Settings policy(bool keepWaiting, std::uint64_t attachments) {
  cspcompanionrecords::Settings s;
  s.Domain = std::string(cspcompanionrecords::kSettingsDomain);
  s.Revision = 1;
  s.KeepWaiting = keepWaiting;
  s.CooperativePilot = attachments > 1;
  s.MaximumAttachments = attachments;
  return s;
}

TEST_F(SealedMobileProcessTest, OpensAFreshProductAndCloseTakesEverythingDown) {
  Open();
  EXPECT_TRUE(std::regex_match(process->computerID(), std::regex("[1-9][0-9]{8}")))
      << process->computerID();
  EXPECT_TRUE(std::regex_match(process->routeHandle(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(process->localAccessPath(), (fs::path(root.path()) / "direct-access.json").string());
  EXPECT_EQ(process->lanAccessPath(), (fs::path(root.path()) / "lan-access.json").string());
  // The fresh vault was given the three-controller policy.
  cspcompanionrecords::Settings settings = process->product()->Settings();
  EXPECT_TRUE(settings.KeepWaiting);
  EXPECT_TRUE(settings.CooperativePilot);
  EXPECT_EQ(settings.MaximumAttachments, 3u);
  EXPECT_TRUE(settings.SecurityRelay.empty());
  EXPECT_FALSE(process->currentTime().IsZero());

  const fs::path native = process->nativeRoot();
  ASSERT_EQ(nativeRoots(root.path()), std::vector<fs::path>{native});
  struct stat st{};
  ASSERT_EQ(::stat(native.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  EXPECT_FALSE(process->close());
  EXPECT_FALSE(fs::exists(native));
  EXPECT_EQ(process->currentTime(), base::WallTime());
  // A second close returns the first result and does nothing else: a file
  // put where close removes its files stays.
  std::ofstream(process->lanAccessPath()) << "later";
  EXPECT_FALSE(process->close());
  EXPECT_TRUE(fs::exists(process->lanAccessPath()));
  process.reset();
}

TEST_F(SealedMobileProcessTest, AnExistingVaultKeepsItsOwnSettings) {
  struct Case {
    const char* name;
    cspcompanionrecords::Settings stored;
    bool opens;
  };
  const Case cases[] = {
      {"three controllers", policy(true, 3), true},
      {"two controllers", policy(true, 2), false},
      {"one controller", policy(true, 1), false},
      {"not kept waiting", policy(false, 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ScratchDir fresh;
    auto settings = Settings();
    settings.root = fresh.path();
    ASSERT_NO_FATAL_FAILURE(makeVault(fresh.path(), settings.vaultPassphrase, c.stored));
    auto opened = openSealedMobileProductProcess(settings);
    if (c.opens) {
      ASSERT_TRUE(opened) << testkit::ErrorOf(opened);
      cspcompanionrecords::Settings got = (*opened)->product()->Settings();
      got.UpdatedAtMS = 0;
      EXPECT_EQ(got, c.stored);
      EXPECT_FALSE((*opened)->close());
    } else {
      EXPECT_RESULT_ERROR(opened, ErrMobileProductPolicy);
      EXPECT_TRUE(nativeRoots(fresh.path()).empty());
    }
    // Whatever happened, the product was closed again: the vault opens anew.
    ASSERT_NO_FATAL_FAILURE(makeVault(fresh.path(), settings.vaultPassphrase, std::nullopt));
  }
}

// A first start killed after making the vault and before storing its
// settings left a vault without them: the next start gives it the fresh
// policy, as it gives a vault it creates.
TEST_F(SealedMobileProcessTest, AVaultWithoutSettingsGetsTheFreshPolicy) {
  auto settings = Settings();
  ASSERT_NO_FATAL_FAILURE(makeVault(root.path(), settings.vaultPassphrase, std::nullopt));
  auto opened = openSealedMobileProductProcess(settings);
  ASSERT_TRUE(opened) << testkit::ErrorOf(opened);
  cspcompanionrecords::Settings got = (*opened)->product()->Settings();
  EXPECT_EQ(got.Revision, 1u);
  got.UpdatedAtMS = 0;
  EXPECT_EQ(got, policy(true, 3));
  EXPECT_FALSE((*opened)->close());
}

TEST_F(SealedMobileProcessTest, RefusedSettingsOpenNothing) {
  struct Case {
    const char* name;
    std::function<void(sealedMobileProcessSettings&)> breakIt;
    base::Error want;
  };
  const Case cases[] = {
      {"no root", [](auto& s) { s.root.clear(); }, ErrMobileProcessConfig},
      {"no passphrase", [](auto& s) { s.vaultPassphrase.clear(); }, ErrMobileProcessConfig},
      {"no session", [](auto& s) { s.sessionID.clear(); }, ErrMobileProcessConfig},
      {"no manifest", [](auto& s) { s.nativeManifest.clear(); }, ErrMobileProcessConfig},
      {"zero epoch", [](auto& s) { s.controlEpoch.fill(0); }, ErrMobileProcessConfig},
      {"no lane", [](auto& s) { s.lane.reset(); }, ErrMobileProcessConfig},
      {"digest not hex", [](auto& s) { s.expectedManifestDigest = std::string(64, 'x'); },
       ErrMobileProcessConfig},
      {"zero clock", [](auto& s) { s.clock = [] { return base::WallTime(); }; },
       ErrMobileProcessClock},
      {"clock before 1970",
       [](auto& s) { s.clock = [] { return base::WallTime::FromUnixMillis(-1); }; },
       ErrMobileProcessClock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = Settings();
    c.breakIt(settings);
    EXPECT_RESULT_ERROR(openSealedMobileProductProcess(settings), c.want);
    EXPECT_FALSE(fs::exists(fs::path(root.path()) / "data"));
    EXPECT_TRUE(nativeRoots(root.path()).empty());
  }
}

TEST_F(SealedMobileProcessTest, TheCommandsConfigurationOpensTheSameProcess) {
  const sealedMobileProcessSettings s = Settings();
  commandbase::developmentProductConsentArms arms;
  mobileProductHostConfig config;
  config.root = s.root;
  config.vaultPassphrase = s.vaultPassphrase;
  config.realm = s.realm;
  config.displayName = s.displayName;
  config.sessionID = s.sessionID;
  config.controlEpoch = s.controlEpoch;
  config.nativeManifest = s.nativeManifest;
  config.securityRelay = "auto";
  config.developmentArms = &arms;
  config.lane = lane;
  auto opened = openMobileProductProcess(config);
  ASSERT_TRUE(opened) << testkit::ErrorOf(opened);
  EXPECT_EQ((*opened)->product()->Settings().SecurityRelay, "");
  EXPECT_FALSE((*opened)->close());

  config.lane.reset();
  EXPECT_RESULT_ERROR(openMobileProductProcess(config), ErrMobileProcessConfig);
}

}  // namespace
}  // namespace mobilehost
