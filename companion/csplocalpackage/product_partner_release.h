// Which controller products a product run admits: the release envelope a
// controller presents in its Join must verify, under the companion's own
// relay admission, as a remote release of one of the partner products.
#pragma once

#include <array>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspproductadmission/admission.h"

namespace csplocalpackage {

// Tried in this order; the first that verifies admits the controller.
inline constexpr std::array<std::string_view, 3> kProductPartnerProducts = {"qs-link", "qs-mobile",
                                                                            "qs-desktop"};

// No error when `envelope` verifies under `admission` as a remote release of
// one of kProductPartnerProducts; else ErrPartnerReleaseRejected
// ("portable Companion partner release rejected"), whatever the reasons.
base::Error productPartnerReleaseCheck(const cspproductadmission::Admission& admission,
                                       base::ByteView envelope);

}  // namespace csplocalpackage
