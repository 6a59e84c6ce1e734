#include "companion/csplocalpackage/product_partner_release.h"

#include "companion/csplocalpackage/local_package.h"

namespace csplocalpackage {

base::Error productPartnerReleaseCheck(const cspproductadmission::Admission& admission,
                                       base::ByteView envelope) {
  for (std::string_view partner : kProductPartnerProducts) {
    if (!admission.VerifyRemoteEnvelope(envelope, partner)) return base::Error();
  }
  return ErrPartnerReleaseRejected;
}

}  // namespace csplocalpackage
