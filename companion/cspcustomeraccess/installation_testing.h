// Reaches an installation verifier's state for tests (not part of the
// library).
#pragma once

#include <mutex>

#include "companion/cspcustomeraccess/installation.h"

namespace cspcustomeraccess {

class InstallationVerifierTestPeer {
 public:
  // Whether the verifier has ended for good.
  static bool Terminal(const InstallationVerifier& v) {
    std::lock_guard lock(v.mu_);
    return v.terminal_;
  }
};

}  // namespace cspcustomeraccess
