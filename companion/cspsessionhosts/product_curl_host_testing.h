// Test access to the product curl host and the runtimes it is started over
// (tests only).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "companion/cspcompanionruntime/host_runtime_testing.h"
#include "companion/cspcurl/descriptor.h"
#include "companion/cspsessionhosts/maintenance_grant.h"
#include "companion/cspsessionhosts/product_curl_callers_testing.h"
#include "companion/cspsupervisor/vault_persistence_testing.h"
#include "testkit/fake_local_gui.h"

namespace attachsupervisor {
class CompanionSupervisor;
}
namespace cspcompanionrecords::testing_util {
struct ProductAdmissions;
}
namespace cspcompanionruntime {
class Runtime;
}
namespace cspcurl {
class Broker;
struct LoadedCurlRecord;
}  // namespace cspcurl
namespace cspcurlruntime {
class Manager;
}
namespace cspproductrelease {
class Verified;
}
namespace testkit {
class FakeProductCurlHostRuntime;
}

namespace cspsessionhosts {

class ProductCurlHost;
class ProductCurlHostRuntime;

class ProductCurlHostTestPeer {
 public:
  // How long descriptors issued from now on may be redeemed.
  static void SetDescriptorLifetime(ProductCurlHost& host, std::chrono::milliseconds lifetime);
};

namespace testing_util {

// A vault and a started supervisor with a curl manager on it, behind the
// runtime port a product curl host is started over: the testkit fake (its
// own supervisor, broker and manager) or the real Runtime (its own, over the
// same vault). The kind is the test's parameter.
class ProductCurlHostFixture
    : public cspsupervisor::testing_util::VaultTest,
      public ::testing::WithParamInterface<cspcompanionruntime::testing::HostRuntimeKind> {
 protected:
  ProductCurlHostFixture();
  ~ProductCurlHostFixture() override;

  bool Real() const;

  void StartRuntime();
  // Closes what was registered with the runtime, newest first.
  void CloseRuntime();
  // After the host is closed.
  void ReleaseRuntime();

  // What the runtime answers for the packaged release: `release` and
  // `roots`, or `err`.
  void SetRelease(cspproductrelease::Verified release, std::vector<base::Bytes> roots,
                  base::Error err = base::Error());
  void GiveRelease(const cspcompanionrecords::testing_util::ProductAdmissions& admissions);
  // The runtime's clock runs `ahead` of the system's.
  void RunAhead(std::chrono::milliseconds ahead);
  // Nothing is left registered with the runtime. The fake lists what it
  // holds; the real runtime shows it only at its close, which the owners'
  // own tests cover.
  bool NothingRegistered();
  // The curl record of `id` as the vault holds it.
  cspcurl::LoadedCurlRecord StoredRecord(const cspcurl::AttachmentID& id);

  static cspcurl::Instant Now();

  std::shared_ptr<attachsupervisor::CompanionSupervisor> supervisor;
  std::shared_ptr<cspcurl::Broker> broker;  // the fake's
  std::shared_ptr<cspcurlruntime::Manager> manager;
  std::shared_ptr<ProductCurlHostRuntime> runtime;
  std::shared_ptr<testkit::FakeProductCurlHostRuntime> fake;  // one of these two
  std::shared_ptr<cspcompanionruntime::Runtime> real;
  MaintenanceConsentBuilders builders;
  testkit::FakeLocalGUI gui;
  RecordingCallers callers;

 private:
  // The fake's supervisor's gate, cooperative authority and startup loader.
  struct supervisorParts;
  std::unique_ptr<supervisorParts> parts_;
};

inline const auto kBothRuntimes =
    ::testing::Values(cspcompanionruntime::testing::HostRuntimeKind::kFake,
                      cspcompanionruntime::testing::HostRuntimeKind::kReal);
std::string RuntimeParamName(
    const ::testing::TestParamInfo<cspcompanionruntime::testing::HostRuntimeKind>& info);

}  // namespace testing_util

}  // namespace cspsessionhosts
