#include "companion/e2ee/identifiers.h"

#include <algorithm>
#include <charconv>

#include "base/hash.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace e2ee {
namespace {

constexpr std::string_view kLocatorLabel = "QS public locator v1";
constexpr std::string_view kRealmLabel = "QS relay realm v1";
constexpr std::string_view kRouteLabel = "QS route binding v1";
constexpr std::string_view kTemporaryRouteLabel = "QS temporary Companion bootstrap route v1";
constexpr std::uint8_t kZero[1] = {0};

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool hasSurroundingSpace(std::string_view s) {
  return !s.empty() && (isSpace(s.front()) || isSpace(s.back()));
}

// A label of a-z, 0-9 and hyphen, 1..max long, without edge hyphens.
bool validLabel(std::string_view label, std::size_t max) {
  if (label.empty() || label.size() > max || label.front() == '-' || label.back() == '-')
    return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; });
}

// Splits "host:port" or "[host]:port" as the network library does.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = text.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = text.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  port = text.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return false;
  return !host.empty() && !port.empty();
}

bool parsePort(std::string_view text, int& port) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (value < 1 || value > 65535) return false;
  port = static_cast<int>(value);
  return true;
}

std::string hexDigest(std::string_view label, std::initializer_list<std::string_view> parts) {
  base::Bytes joined(label.begin(), label.end());
  for (std::string_view part : parts) {
    joined.push_back(0);
    joined.insert(joined.end(), part.begin(), part.end());
  }
  return base::ToHex(base::crypto::Sha256(joined));
}

}  // namespace

base::Result<std::string> NormalizeRelayRealm(std::string_view realm) {
  if (realm.empty() || hasSurroundingSpace(realm) || realm.find("://") != std::string_view::npos ||
      !std::all_of(realm.begin(), realm.end(), [](char c) { return c >= 0x21 && c <= 0x7e; }))
    return base::Fail(ErrRelayRealm);
  std::string_view host, portText;
  int port = 0;
  if (!splitHostPort(realm, host, portText) || !parsePort(portText, port))
    return base::Fail(ErrRelayRealm);
  std::string normalHost;
  auto address = cspconnectioninfo::ParseIPAddress(host);
  if (address && address->zone.empty()) {
    if (address->IsIPv4Mapped()) {
      cspconnectioninfo::IPAddress v4;
      v4.family = cspconnectioninfo::IPFamily::kIPv4;
      std::copy_n(address->bytes.begin() + 12, 4, v4.bytes.begin());
      normalHost = cspconnectioninfo::FormatIPAddress(v4);
    } else {
      normalHost = cspconnectioninfo::FormatIPAddress(*address);
    }
  } else {
    if (host.back() == '.') host.remove_suffix(1);
    normalHost.reserve(host.size());
    for (char c : host) normalHost.push_back(lower(c));
    if (normalHost.empty() || normalHost.size() > 253) return base::Fail(ErrRelayRealm);
    std::string_view rest = normalHost;
    while (true) {
      const std::size_t dot = rest.find('.');
      if (!validLabel(rest.substr(0, dot), 63)) return base::Fail(ErrRelayRealm);
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  const std::string portOut = std::to_string(port);
  if (normalHost.find(':') != std::string::npos) return "[" + normalHost + "]:" + portOut;
  return normalHost + ":" + portOut;
}

base::Result<std::string> NormalizeComputerID(std::string_view computerID) {
  if (computerID.empty() || computerID.size() > 64 || hasSurroundingSpace(computerID))
    return base::Fail(ErrComputerID);
  std::string out;
  out.reserve(computerID.size());
  for (char c : computerID) out.push_back(lower(c));
  if (!validLabel(out, 64)) return base::Fail(ErrComputerID);
  return out;
}

bool validEndpointType(std::string_view type) {
  return type == kEndpointCompanion || type == kEndpointMobile;
}

bool validEndpointID(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= 0x21 && c <= 0x7e; });
}

bool validRouteHandle(std::string_view handle) {
  return handle.size() >= 24 && handle.size() <= 128 &&
         std::all_of(handle.begin(), handle.end(),
                     [](char c) { return isLowerAlnum(c) || c == '-'; });
}

bool validDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), isLowerHex);
}

base::Result<std::string> PublicLocator(std::string_view realm, std::string_view endpointType,
                                        std::string_view computerID) {
  auto normalRealm = NormalizeRelayRealm(realm);
  if (!normalRealm) return base::Fail(normalRealm.error());
  if (!validEndpointType(endpointType)) return base::Fail(ErrEndpointType);
  auto normalID = NormalizeComputerID(computerID);
  if (!normalID) return base::Fail(normalID.error());
  return hexDigest(kLocatorLabel, {*normalRealm, endpointType, *normalID});
}

base::Result<std::string> RelayRealmDigest(std::string_view realm) {
  auto normalRealm = NormalizeRelayRealm(realm);
  if (!normalRealm) return base::Fail(normalRealm.error());
  return hexDigest(kRealmLabel, {*normalRealm});
}

base::Result<std::string> RouteBinding(std::string_view routeHandle) {
  if (!validRouteHandle(routeHandle)) return base::Fail(ErrRouteHandle);
  return hexDigest(kRouteLabel, {routeHandle});
}

base::Result<std::string> TemporaryBootstrapRoute(std::string_view realm,
                                                  std::string_view computerID,
                                                  base::ByteView password) {
  auto normalRealm = NormalizeRelayRealm(realm);
  if (!normalRealm) return base::Fail(normalRealm.error());
  auto normalID = NormalizeComputerID(computerID);
  if (!normalID) return base::Fail(normalID.error());
  if (password.size() != 48 || !std::all_of(password.begin(), password.end(), [](std::uint8_t c) {
        return isLowerHex(static_cast<char>(c));
      }))
    return base::Fail(ErrGeneratedPassword);
  base::SecretBytes key(24);
  auto nibble = [](std::uint8_t c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i < 24; ++i)
    key.data()[i] =
        static_cast<std::uint8_t>(nibble(password[2 * i]) << 4 | nibble(password[2 * i + 1]));
  auto mac = base::crypto::HmacSha256(
      key.view(), {base::AsBytes(kTemporaryRouteLabel), kZero, base::AsBytes(*normalRealm), kZero,
                   base::AsBytes(*normalID)});
  key.Clear();
  return base::ToHex(mac);
}

base::Result<OfferBinding> NewOfferBinding(std::string_view realm, std::string_view endpointType,
                                           std::string_view endpointID, std::string_view computerID,
                                           std::string_view routeHandle) {
  if (!validEndpointType(endpointType) || !validEndpointID(endpointID))
    return base::Fail(ErrEndpointIdentity);
  auto locator = PublicLocator(realm, endpointType, computerID);
  if (!locator) return base::Fail(locator.error());
  auto realmDigest = RelayRealmDigest(realm);
  if (!realmDigest) return base::Fail(realmDigest.error());
  auto route = RouteBinding(routeHandle);
  if (!route) return base::Fail(route.error());
  return OfferBinding{std::string(endpointType), std::string(endpointID), std::move(*locator),
                      std::move(*realmDigest), std::move(*route)};
}

bool validOfferBinding(const OfferBinding& b) {
  return validEndpointType(b.EndpointType) && validEndpointID(b.EndpointID) &&
         validDigest(b.Locator) && validDigest(b.RelayRealmDigest) && validDigest(b.RouteBinding);
}

}  // namespace e2ee
