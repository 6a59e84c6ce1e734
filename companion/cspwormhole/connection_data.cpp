#include "companion/cspwormhole/connection_data.h"

#include <sodium.h>

#include <algorithm>
#include <ostream>

#include "companion/cspwire/json_writer.h"

namespace cspwormhole {
namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) { return std::all_of(s.begin(), s.end(), pred); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f'); }

bool ValidAddress(std::string_view address, std::string& port) {
  if (address.find_first_of("/\\@ \t\r\n") != std::string_view::npos) return false;
  if (address.find("://") != std::string_view::npos) return false;
  std::string host;
  if (!SplitHostPort(address, host, port)) return false;
  return !host.empty() && host.find_first_of(" \t\r\n") == std::string::npos;
}

bool ValidPort(std::string_view port) {
  if (port.empty() || port.size() > 5 || !AllOf(port, IsDigit)) return false;
  int v = 0;
  for (char c : port) v = v * 10 + (c - '0');
  return v >= 1 && v <= 65535;
}

}  // namespace

ConnectionData::~ConnectionData() { sodium_memzero(Password.data(), Password.size()); }

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!address.empty() && address[0] == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos || end + 1 != colon) return false;
    h = address.substr(1, end - 1);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    h = address.substr(0, colon);
    if (h.find_first_of(":[]") != std::string_view::npos) return false;
  }
  if (address.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(address.substr(colon + 1));
  return true;
}

base::Error ConnectionData::Validate(Time now) const {
  if (now.IsZero() || !After(ExpiresAt, now) || After(ExpiresAt, now.Add(kMaxInvitationLifetime)))
    return ErrInvitationInvalid;
  if (Format != kFormat || CompanionID.size() < 5 || CompanionID.size() > 12 ||
      Password.size() != 48 || ExpiresAt.IsZero() ||
      (Search != kSearchRelayPasswordPrivate && Search != kSearchDirectLANIdentity) ||
      MediaRelay.Status != kMediaRelayUnavailable || !MediaRelay.Address.empty())
    return ErrInvitationInvalid;
  if (!AllOf(CompanionID, IsDigit)) return ErrInvitationID;
  if (!AllOf(Password, IsLowerHex)) return ErrInvitationPassword;
  std::string port;
  if (!ValidAddress(Address, port)) return ErrInvitationAddress;
  if (!ValidPort(port)) return ErrInvitationPort;
  return base::Error();
}

std::string ConnectionData::EncodeJSON() const {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("format");
  w.String(Format);
  w.Key("companion_id");
  w.String(CompanionID);
  w.Key("address");
  w.String(Address);
  w.Key("password");
  w.String(Password);
  w.Key("search");
  w.String(Search);
  w.Key("media_relay");
  w.BeginObject();
  w.Key("status");
  w.String(MediaRelay.Status);
  if (!MediaRelay.Address.empty()) {
    w.Key("address");
    w.String(MediaRelay.Address);
  }
  w.EndObject();
  w.Key("expires_at");
  w.String(ExpiresAt.RFC3339());
  w.EndObject();
  return out;
}

void PrintTo(const ConnectionData& d, std::ostream* os) {
  *os << "ConnectionData{" << d.CompanionID << " " << d.Address << " " << d.Search << " "
      << d.ExpiresAt.RFC3339() << " [redacted]}";
}

}  // namespace cspwormhole
