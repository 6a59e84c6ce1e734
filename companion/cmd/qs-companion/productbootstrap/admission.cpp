#include "companion/cmd/qs-companion/productbootstrap/admission.h"

#include <vector>

namespace productbootstrap {

base::Result<cspproductadmission::Admission> packagedCompanionBootstrapAdmission(
    updatecheck::PackagedProductReleaseSource& source, base::WallTime now) {
  auto packaged = source.packagedProductRelease(now);
  if (!packaged) return base::Fail(packaged.error());
  struct WipeKeys {
    std::vector<base::Bytes>& keys;
    ~WipeKeys() {
      for (auto& k : keys) base::Wipe(k);
    }
  } wipe{packaged->ReleaseKeys};
  if (packaged->Release.Product().empty() || packaged->Release.Release() == 0 ||
      packaged->ReleaseKeys.empty())
    return base::Fail(cspproductadmission::ErrAdmissionUnavailable);
  std::vector<base::Bytes> copies;
  for (const auto& k : packaged->ReleaseKeys) {
    if (k.size() != 32) return base::Fail(cspproductadmission::ErrManufacturerRoot);
    copies.push_back(k);
  }
  auto admission = cspproductadmission::New(packaged->Release, copies);
  for (auto& c : copies) base::Wipe(c);
  return admission;
}

}  // namespace productbootstrap
