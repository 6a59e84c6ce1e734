// Test support: a package's vault as a first start killed after making it
// leaves it, for the tests of the starts that must take it for a first start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspfeature/gate.h"
#include "companion/csplocalpackage/local_package.h"
#include "testkit/error_assert.h"

namespace commandbase::testing_util {

// A vault under `root` with `settings` stored (none when empty) and no
// identity.
inline void MakeVaultWithoutIdentity(const std::string& root, std::string_view passphrase,
                                     std::optional<cspcompanionrecords::Settings> settings) {
  cspfeature::Gate gate(cspfeature::kMutationModeLocal);
  csplocalpackage::LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = root;
  config.Passphrase = std::string(passphrase);
  config.CreateVault = true;
  config.InitialSettings = std::move(settings);
  auto pkg = ASSERT_VALUE(csplocalpackage::OpenLocalPackage(std::move(config)));
  ASSERT_FALSE(pkg->Close());
}

// A record file of the identity that no commit took in, as a start killed
// after placing it and before publishing the vault's head leaves it.
inline void PlaceUnfinishedIdentityRecord(const std::string& root) {
  const std::string path = root + "/data/vault/records/" +
                           base::ToHex(cspcompanionrecords::companionIdentityRecordID()) + "-1-" +
                           std::string(64, '0') + ".vrec";
  ASSERT_TRUE(std::ofstream(path) << "not committed");
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace commandbase::testing_util
