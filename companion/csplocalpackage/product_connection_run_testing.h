// Shared by the product connection run tests.
#pragma once

#include <string>

#include "base/error.h"
#include "companion/cspcompanionrecords/product_failure.h"

namespace csplocalpackage {
namespace product_connection_run_test {

inline std::string StageOf(const base::Error& err) {
  const auto* stage = base::As<cspcompanionrecords::ProductConnectionStageError>(err);
  return stage ? stage->Stage : "";
}

}  // namespace product_connection_run_test
}  // namespace csplocalpackage
