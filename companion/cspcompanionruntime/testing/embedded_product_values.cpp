#include "companion/cspcompanionruntime/testing/embedded_product_values.h"

#include <atomic>
#include <fstream>

#include "companion/cspcompanionrecords/embedded_product_trust.h"

namespace cspcompanionruntime {
namespace {

// The innermost scope's set, or null for the build's own.
std::atomic<const cspproducttrust::EmbeddedProductValues*> swapped{nullptr};

}  // namespace

namespace testing {

ScopedEmbeddedProductValues::ScopedEmbeddedProductValues(
    const cspproducttrust::EmbeddedProductValues& values)
    : values_(values), previous_(swapped.exchange(&values_)) {}

ScopedEmbeddedProductValues::~ScopedEmbeddedProductValues() { swapped.store(previous_); }

std::optional<EmbeddedProductTrustFile> EmbeddedProductTrustFile::Read(const char* path) {
  std::ifstream in(path);
  EmbeddedProductTrustFile file;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    file.texts_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  if (!in.eof() || file.texts_.empty()) return std::nullopt;
  return file;
}

cspproducttrust::EmbeddedProductValues EmbeddedProductTrustFile::Values() const {
  auto view = [this](const char* name) -> std::string_view {
    auto it = texts_.find(name);
    if (it != texts_.end()) return it->second;
    return held_[name];  // an empty text that stays put
  };
  return cspproducttrust::EmbeddedProductValues{view("profile"),
                                                view("build_id"),
                                                view("channel"),
                                                view("manifest_envelope"),
                                                view("bundle_envelope"),
                                                view("registry_endpoint_id"),
                                                view("release_claim"),
                                                view("release_manifest_sha256"),
                                                true};
}

}  // namespace testing
}  // namespace cspcompanionruntime

// Takes the place of the records package's weak definition in every binary
// that links this library.
const cspproducttrust::EmbeddedProductValues& cspcompanionrecords::embeddedProductValues() {
  if (const auto* values = cspcompanionruntime::swapped.load()) return *values;
  return cspproducttrust::BuildProductTrust();
}
