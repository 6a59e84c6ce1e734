// The route-set profile of each message: a route set is present exactly when the
// enrollment carries a post-join step, and it travels unchanged from the consent
// into every later message. A failure of a nested check is reported with the
// outer check's text.
#include "companion/cspenroll/compare.h"
#include "companion/cspenroll/validate.h"

namespace cspenroll {

using base::ByteView;
using base::Error;
using internal::EmptyOr32;
using internal::Same;

Error EnrollmentConsent::ValidateRouteSetProfile(bool routeSetRequired) const {
  if (validateOptionalRouteSet(RouteSet, RouteSetSHA256)) return ErrConsentRouteSet;
  if (RouteSet.empty() == routeSetRequired) return ErrConsentRouteSetProfile;
  return Error();
}

Error RegistrationResponse::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                    bool routeSetRequired) const {
  bool ok = !consent.ValidateRouteSetProfile(routeSetRequired) &&
            !validateOptionalRouteSet(RouteSet, RouteSetSHA256) &&
            RouteSet.empty() != routeSetRequired && Same(RouteSet, consent.RouteSet) &&
            Same(RouteSetSHA256, consent.RouteSetSHA256);
  return ok ? Error() : ErrResponseRouteSetProfile;
}

Error OpaqueBindingRecord::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                   bool routeSetRequired) const {
  bool ok = !consent.ValidateRouteSetProfile(routeSetRequired) &&
            RouteSetSHA256.empty() != routeSetRequired &&
            Same(RouteSetSHA256, consent.RouteSetSHA256);
  return ok ? Error() : ErrBindingRouteSet;
}

Error RegistrationUpload::ValidateRouteSetProfile(const EnrollmentConsent& consent,
                                                  const OpaqueBindingRecord& record,
                                                  bool routeSetRequired) const {
  bool ok = !record.ValidateRouteSetProfile(consent, routeSetRequired) &&
            RouteSetSHA256.empty() != routeSetRequired &&
            Same(RouteSetSHA256, consent.RouteSetSHA256) &&
            Same(RouteSetSHA256, record.RouteSetSHA256);
  return ok ? Error() : ErrUploadRouteSet;
}

Error AuthorizedReceiptBody::ValidateRouteSetProfile(ByteView routeSetDigest,
                                                     bool routeSetRequired) const {
  bool ok = EmptyOr32(routeSetDigest) && routeSetDigest.empty() != routeSetRequired &&
            RouteSetSHA256.empty() != routeSetRequired && Same(RouteSetSHA256, routeSetDigest);
  return ok ? Error() : ErrReceiptRouteSet;
}

}  // namespace cspenroll
