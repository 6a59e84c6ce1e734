#include "companion/cmd/qs-companion/mobilehost/mobile_direct_offers_testing.h"

#include <fstream>
#include <sstream>
#include <tuple>

namespace mobilehost::testing_util {

base::Result<cspsessionhosts::MaintenanceConfirmations> refuseAll(
    cspcompanionrecords::MaintenanceInstant, cspcompanionrecords::MaintenanceInstant) {
  cspsessionhosts::MaintenanceConfirmations c;
  c.Join = [](const base::Context&, const cspsessionhosts::JoinConsentPrompt&) {
    return std::tuple<std::string, std::string, bool, base::Error>{"", "", false, base::Error()};
  };
  c.Login = [](const base::Context&, const cspsessionhosts::LoginConsentPrompt&) {
    return std::tuple{false, base::Error()};
  };
  return c;
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace mobilehost::testing_util
