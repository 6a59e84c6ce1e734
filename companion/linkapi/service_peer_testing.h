// Test access to a Service: a fixed random source, so native identifiers are
// known. Only tests include this header.
#pragma once

#include <memory>

#include "base/random.h"
#include "companion/linkapi/service.h"

namespace linkapi {

class ServiceTestPeer {
 public:
  static void SetRandom(Service& s, base::Random* random) { s.random_ = random; }
  static Result Normalize(const Service& s, std::string_view op, SystemTime now, Result r) {
    return s.normalizeIntercepted(op, now, std::move(r));
  }
};

}  // namespace linkapi
