// ProductCurlHostRuntime: what the product curl host uses of the companion
// runtime besides the application's part (ProductCurlRuntime): its curl
// manager, its owners, the packaged product release and the cooperative
// admission of a second controller. The runtime implements it; the host
// itself is in product_curl_host.h.
#pragma once

#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/wall_time.h"
#include "companion/cspproductrelease/release.h"
#include "companion/cspsessionhosts/product_curl_runtime.h"
#include "companion/cspsessionhosts/session_host_runtime.h"

namespace attachsupervisor {
struct AttachmentProposal;
}
namespace cspcurlruntime {
class Manager;
}
namespace cspsupervisor {
struct EffectiveConsent;
}

namespace cspsessionhosts {

struct CooperativeAdmissionOverview;
class CooperativeAdmissionConfirmation;
struct CooperativeAdmissionPrompt;

// The packaged companion's release statement and its manufacturer roots.
struct PackagedProductRelease {
  cspproductrelease::Verified Release;
  std::vector<base::Bytes> Roots;  // 32-byte Ed25519 keys
};

// What the host uses of the companion runtime besides the application's part.
class ProductCurlHostRuntime : public ProductCurlRuntime {
 public:
  // The runtime's one curl manager; its error as is.
  virtual base::Result<std::shared_ptr<cspcurlruntime::Manager>> NewCurlManager() = 0;
  // Closes `owned` when the runtime closes; "Companion runtime is closed"
  // (after closing it at once) when the runtime has closed.
  virtual base::Error registerOwned(std::shared_ptr<RuntimeOwned> owned) = 0;
  // The packaged product release verified at `now` and the manufacturer
  // root keys it was verified with (the caller's, wiped once used); the
  // package's error when it cannot be read.
  virtual base::Result<PackagedProductRelease> packagedProductRelease(base::WallTime now) = 0;
  // The runtime's cooperative admission, as SessionHostRuntime states it
  // (one runtime method serves both ports).
  virtual cspsessionhosts::CooperativeAdmissionOverview CooperativeAdmissionOverview() = 0;
  virtual base::Result<CooperativeAdmissionPrompt> PrepareCooperativeAdmission(
      const cspsupervisor::EffectiveConsent* consent,
      const attachsupervisor::AttachmentProposal& proposal) = 0;
  virtual base::Error ConfirmCooperativeAdmission(
      const std::shared_ptr<const CooperativeAdmissionConfirmation>& confirmation) = 0;
};

}  // namespace cspsessionhosts
