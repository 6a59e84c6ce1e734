// The product host loop's attempts: each one a product attempt
// (product_attempt.h) for the open companion over its package, shown on the
// host's console and output.
#pragma once

#include <memory>

#include "companion/cmd/qs-companion/producthost/product_host_loop.h"

namespace producthost {

class productAttemptPackage;
struct productHostRun;

// Owns the attempt port over `r`'s open package; the runner must not be
// called after it goes.
class productHostAttempts {
 public:
  explicit productHostAttempts(productHostRun& r);
  ~productHostAttempts();
  productHostAttempts(const productHostAttempts&) = delete;
  productHostAttempts& operator=(const productHostAttempts&) = delete;

  // The loop's runner; the companion's public ID and the artifact set are
  // taken as it is made.
  productHostAttemptRunner runner() const;

 private:
  productHostRun& r_;
  std::unique_ptr<productAttemptPackage> port_;
};

}  // namespace producthost
