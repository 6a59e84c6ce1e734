// The scene of the local package tests: a package root in a scratch folder
// on a local disk, the configuration of a package there, and the run
// directories a package leaves below it. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/internal/platform/scratch_dir.h"

namespace csplocalpackage {
struct localPackageServices;
}

namespace csplocalpackage::testing_util {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

// The run directories inside the package's "run".
std::vector<std::string> RunDirectories(const std::string& root);

LocalPackageConfig Make(const cspfeature::Gate* gate, std::string root, std::string passphrase,
                        bool create = false);

class LocalPackageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  LocalPackageConfig Config(bool create = false);
  static cspcompanionrecords::Settings Initial(std::string relay = "");
  // Services whose runtime lifecycle ticker notifies tickerGone once the
  // runtime's lifecycle task let go of it, which the runtime's close does
  // first.
  localPackageServices Watched();
  // The vault's lock is free again: a new open of the same vault succeeds.
  void ExpectVaultClosed();
  void CreatePackage(std::string relay = "");

  platform::ScratchDir scratch;
  std::string root;
  cspfeature::Gate gate{cspfeature::kMutationModeLocal};
  std::shared_ptr<base::Signal> tickerGone = std::make_shared<base::Signal>();
};

}  // namespace csplocalpackage::testing_util
