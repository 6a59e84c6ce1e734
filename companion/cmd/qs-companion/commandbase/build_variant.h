// The two hooks whose behaviour depends on the build variant; in this
// program neither does anything.
//
// developmentProductConsentArms stands for automatic development consent:
// the product host and the product window ask it, with the kinds "join",
// "second_join", "login", "second_login" and "handover_media", before they
// ask the person. Here it never consents. productE2ENativeCallDiagnostic is
// what the product host hands the direct LAN error reporter.
#pragma once

#include <string_view>

#include "base/error.h"

namespace commandbase {

struct developmentProductConsentArms {
  // Always succeeds.
  base::Error validate() const { return {}; }
  // Never consents.
  bool consume(std::string_view kind) const { return false; }
};

// Does nothing with `err`.
inline void productE2ENativeCallDiagnostic(const base::Error& err) { (void)err; }

}  // namespace commandbase
