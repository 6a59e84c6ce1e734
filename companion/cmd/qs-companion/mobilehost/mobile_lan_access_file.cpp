// The Mobile host's LAN access file and the paths beside it: the file's
// JSON, the address written for a listener and where the wormhole view of a
// LAN start goes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/mobilehost/mobile_sealed_process.h"
#include "companion/cmd/qs-companion/productbootstrap/temporary_access.h"
#include "companion/cmd/qs-companion/productinvitation/invitation_payload.h"
#include "companion/cspconnectioninfo/ip_address.h"
#include "companion/cspwire/json_writer.h"
#include "companion/cspwormhole/connection_data.h"

namespace mobilehost {
namespace {

cspwormhole::Time invitationTime(base::WallTime t) {
  base::Result<std::int64_t> ns = t.UnixNanos();
  return ns ? cspwormhole::Time::FromUnixNanos(*ns) : cspwormhole::Time();
}

bool unspecifiedHost(std::string_view host) {
  if (host.empty()) return true;
  std::optional<cspconnectioninfo::IPAddress> ip = cspconnectioninfo::ParseIPAddress(host);
  if (!ip) return false;
  const std::string text(host);
  return text == "0.0.0.0" || text == "::";
}

}  // namespace

std::string encodeMobileLANAccess(std::string_view computerID, base::WallTime expiresAt,
                                  std::string_view lanAddress, std::string_view password) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("computer_id");
  w.String(computerID);
  w.Key("expires_at");
  w.String(productbootstrap::rfc3339Seconds(invitationTime(expiresAt)));
  w.Key("lan_address");
  w.String(lanAddress);
  w.Key("mode");
  w.String("product_lan");
  w.Key("password");
  w.String(password);
  w.EndObject();
  return out;
}

std::string mobileLANDisplayAddress(std::string_view listenAddress) {
  std::string host;
  std::string port;
  if (!cspwormhole::SplitHostPort(listenAddress, host, port)) return std::string(listenAddress);
  if (!unspecifiedHost(host)) return std::string(listenAddress);
  // A listener on one family's unspecified address is reached only through
  // that family's addresses.
  const bool ipv4Only = host == "0.0.0.0";
  const bool ipv6Only = host == "::";
  std::string joined;
  for (const std::string& local : productinvitation::localProductLANAddresses(port)) {
    const bool ipv6 = local.starts_with("[");
    if ((ipv4Only && ipv6) || (ipv6Only && !ipv6)) continue;
    if (!joined.empty()) joined += ", ";
    joined += local;
  }
  return joined.empty() ? std::string(listenAddress) : joined;
}

std::string mobileLANWormholeAccessPath(const std::string& lanAccessPath) {
  return (std::filesystem::path(lanAccessPath).parent_path() / kLANWormholeAccessFileName).string();
}

}  // namespace mobilehost
