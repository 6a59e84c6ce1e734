// The product attempt scene's package: opened on the scratch root, keeping
// its supervisor waiting, with its companion identity
// (product_attempt_testing.h).
#include "companion/csplocalpackage/product_attempt_testing.h"

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/companion_identity.h"
#include "companion/cspcompanionrecords/settings_record.h"
#include "companion/csplocalpackage/local_package.h"
#include "companion/csplocalpackage/local_package_open.h"
#include "testkit/fake_native_caller.h"

namespace csplocalpackage::testing_util {

base::Error ProductAttemptScene::OpenPackage() {
  LocalPackageConfig config;
  config.Gate = &gate;
  config.Root = dir.path();
  config.Passphrase = "correct horse battery staple";
  config.CreateVault = true;
  // The supervisor waits again after the last attachment ended, so that
  // one package serves attempt after attempt (by default it stops).
  cspcompanionrecords::Settings settings = cspcompanionrecords::DefaultSettings();
  settings.KeepWaiting = true;
  config.InitialSettings = settings;
  auto opened = openLocalPackage(nullptr, std::move(config));
  if (!opened) return opened.error();
  pkg = std::move(*opened);
  auto identity = cspcompanionrecords::EnsureCompanionIdentity(
      pkg->vault(), pkg->authority().get(), cspidentity::Realm("test.realm"),
      cspidentity::PublicID(123456789), "Front desk");
  if (!identity) return identity.error();
  companion = *identity;
  native->Reply = [](const base::Context&, const testkit::NativeCallSeen&) {
    return base::Result<std::string>(
        testkit::FakeNativeCaller::CompletedReply(R"({"lines":["hi"]})"));
  };
  return base::Error();
}

}  // namespace csplocalpackage::testing_util
