#include "companion/e2ee/category.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

namespace e2ee {
namespace {

constexpr std::array<std::string_view, 24> kCategories = {
    // maintenance
    "exec", "files", "system", "desktop", "session", "catalog", "context", "artifact", "transfer",
    "privilege", "processes", "operation",
    // bootstrap
    "bootstrap",
    // input
    "input.safety",
    // phone
    "mobile.input", "mobile.camera", "mobile.dongle", "mobile.status", "mobile.observe",
    "mobile.preboot", "mobile.transfer", "mobile.companion", "mobile.workspace",
    "mobile.annotation"};

// Compiled on first use, read-only afterwards (RE2 matching is thread-safe).
const RE2& categoryPattern() {
  static const RE2 re("^[a-z][a-z0-9_.-]{0,63}$");
  return re;
}

}  // namespace

bool validCategory(std::string_view category) {
  if (!RE2::FullMatch(category, categoryPattern())) return false;
  return std::find(kCategories.begin(), kCategories.end(), category) != kCategories.end();
}

}  // namespace e2ee
