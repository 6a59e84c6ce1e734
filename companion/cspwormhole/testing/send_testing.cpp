#include <mutex>
#include <string>

#include "companion/cspwormhole/rendezvous_override.h"
#include "companion/cspwormhole/send_testing.h"

namespace cspwormhole {
namespace {

std::mutex urlMu;
std::string& url() {
  static std::string u;
  return u;
}

}  // namespace

// Takes the place of the package's weak definition in every binary that
// links this library.
std::string rendezvous_internal::overrideURL() {
  std::lock_guard g(urlMu);
  return url();
}

void testing::SetDefaultRendezvousURL(std::string u) {
  std::lock_guard g(urlMu);
  url() = std::move(u);
}

}  // namespace cspwormhole
