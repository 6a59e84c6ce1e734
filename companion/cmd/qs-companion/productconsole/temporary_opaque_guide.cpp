#include "companion/cmd/qs-companion/productconsole/temporary_opaque_guide.h"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "companion/cmd/qs-companion/productconsole/agent_guide_text.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/identifiers.h"

#ifndef QS_LINK_TOOL_CATALOG_BASE
#define QS_LINK_TOOL_CATALOG_BASE "https://qs-link-catalog.invalid/"
#endif

namespace productconsole {
namespace {

using namespace guidetext;

std::string_view asText(base::ByteView v) {
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size());
}

std::string connectArguments(const temporaryOPAQUEGuideInput& m, std::string_view lanDiscovery) {
  if (m.routeMode == "relay") {
    return fmt::format("--relay {} --endpoint-type companion --computer-id {}", m.relayAddress,
                       m.computerID);
  }
  std::string args = "--descriptor-file ./companion-connection.json --lan-discovery ";
  args.append(lanDiscovery).append(" --lan-auth-file ./lan-authentication");
  if (m.routeMode == "auto") args.append(" --lan-fallback-relay");
  return args;
}

Descriptor guideDescriptor(const temporaryOPAQUEGuideInput& m) {
  Descriptor d;
  d.Version = 1;
  d.Profile = "companion_e2ee_v1";
  d.EndpointType = "companion";
  d.EndpointID = m.endpointID;
  d.ComputerID = m.computerID;
  d.SessionID = m.sessionID;
  d.RelayAddress = m.relayAddress;
  d.RouteHandle = m.routeHandle;
  d.RouteMode = m.routeMode == "auto" ? "automatic" : m.routeMode;
  d.ExpiresAt = rfc3339UTCFraction(m.expiresAt);
  d.GrantVersion = 1;
  d.PasswordGeneration = 1;
  d.CredentialKind = "temporary";
  return d;
}

void lanParagraph(std::string& out, std::string_view descriptorLine, base::ByteView lanKey) {
  line(out,
       "Write the two values below as owner-only UTF-8 files in QS_RUN without printing them: "
       "byte for byte, with no byte order mark and no trailing line end. Before any network "
       "request check that lan-authentication is exactly 64 bytes; a different length is a local "
       "error: stop there.");
  commandForms(out, "test \"$(wc -c <./lan-authentication)\" -eq 64",
               "if((Get-Item -LiteralPath .\\lan-authentication).Length -ne 64){throw 'LAN key "
               "serialization rejected'}");
  line(out, "companion-connection.json:");
  line(out, descriptorLine);
  line(out, "lan-authentication:");
  out.append(asText(lanKey)).push_back('\n');
  line(out,
       "The LAN key authenticates only the short-lived route descriptor; OPAQUE separately "
       "authenticates the Companion. Relay fallback is never used after an identity, integrity "
       "or downgrade error.");
}

std::string shellRequest() {
  return fmt::format(
      R"({{"request_id":"shell-UNIQUE","idempotency_key":"shell-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"companion_exec_run","arguments":{{"mode":"shell","command":"{}","timeout_ms":30000,"stdout":{{"inline_max_bytes":65536,"overflow":"truncate"}}}}}})",
      kPlaceholderCommand);
}

constexpr std::string_view kEndRequest =
    R"({"request_id":"end-UNIQUE","idempotency_key":"end-UNIQUE","deadline":"FUTURE_RFC3339_UTC","operation":"session_end","arguments":{"reason":"maintenance complete"}})";

void appendTwoDigits(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

std::string rfc3339(base::WallTime t, bool fraction) {
  auto ms = t.UnixMillis();
  if (!ms) return "";
  std::int64_t seconds = *ms / 1000;
  std::int64_t milli = *ms % 1000;
  if (milli < 0) {
    milli += 1000;
    --seconds;
  }
  std::time_t tt = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-", tm.tm_year + 1900);
  appendTwoDigits(out, tm.tm_mon + 1);
  out.push_back('-');
  appendTwoDigits(out, tm.tm_mday);
  out.push_back('T');
  appendTwoDigits(out, tm.tm_hour);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_min);
  out.push_back(':');
  appendTwoDigits(out, tm.tm_sec);
  if (fraction && milli != 0) {
    std::string digits = fmt::format(".{:03d}", milli);
    while (digits.back() == '0') digits.pop_back();
    out.append(digits);
  }
  out.push_back('Z');
  return out;
}

bool digitsAt(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

}  // namespace

std::string_view linkToolCatalogBase() { return QS_LINK_TOOL_CATALOG_BASE; }

std::string rfc3339UTCFraction(base::WallTime t) { return rfc3339(t, true); }
std::string rfc3339UTCSeconds(base::WallTime t) { return rfc3339(t, false); }

std::optional<base::WallTime> parseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digitsAt(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digitsAt(s, 5, 2, month) ||
      s[7] != '-' || !digitsAt(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digitsAt(s, 11, 2, hour) || s[13] != ':' || !digitsAt(s, 14, 2, minute) || s[16] != ':' ||
      !digitsAt(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  std::int64_t milli = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    std::size_t first = at;
    int scale = 100;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
      milli += (s[at] - '0') * scale;
      scale /= 10;
      ++at;
    }
    if (at == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!digitsAt(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !digitsAt(s, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60 * (s[at] == '+' ? 1 : -1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != s.size()) return std::nullopt;
  if (second == 60) second = 59;  // a leap second reads as the second before it
  const std::int64_t seconds =
      daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return base::WallTime::FromUnixMillis(seconds * 1000 + milli);
}

std::string encodeDescriptor(const Descriptor& d) {
  std::string out;
  cspwire::JSONWriter w(out);
  w.BeginObject();
  w.Key("version");
  w.Int(d.Version);
  w.Key("profile");
  w.String(d.Profile);
  w.Key("endpoint_type");
  w.String(d.EndpointType);
  w.Key("endpoint_id");
  w.String(d.EndpointID);
  if (!d.ComputerID.empty()) {
    w.Key("computer_id");
    w.String(d.ComputerID);
  }
  w.Key("session_id");
  w.String(d.SessionID);
  w.Key("relay_address");
  w.String(d.RelayAddress);
  if (!d.RouteHandle.empty()) {
    w.Key("route_handle");
    w.String(d.RouteHandle);
  }
  if (!d.RouteMode.empty()) {
    w.Key("route_mode");
    w.String(d.RouteMode);
  }
  w.Key("expires_at");
  w.String(d.ExpiresAt);
  w.Key("grant_version");
  w.Int(d.GrantVersion);
  w.Key("password_generation");
  w.Uint(d.PasswordGeneration);
  if (!d.CredentialKind.empty()) {
    w.Key("credential_kind");
    w.String(d.CredentialKind);
  }
  if (d.MediaRelay) {
    w.Key("media_relay");
    w.BeginObject();
    w.Key("status");
    w.String(d.MediaRelay->Status);
    if (!d.MediaRelay->Address.empty()) {
      w.Key("address");
      w.String(d.MediaRelay->Address);
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

base::Error Descriptor::Validate(base::WallTime now) const {
  if (MediaRelay && (MediaRelay->Status != "unavailable" || !MediaRelay->Address.empty())) {
    return ErrDescriptorMediaRelay;
  }
  if (Version != 1 || Profile != "companion_e2ee_v1" || !e2ee::validEndpointType(EndpointType) ||
      EndpointID.empty() || ComputerID.empty() || SessionID.empty() || RelayAddress.empty() ||
      RelayAddress.find("://") != std::string::npos || GrantVersion <= 0 ||
      PasswordGeneration == 0) {
    return ErrDescriptorIdentity;
  }
  if (!e2ee::PublicLocator(RelayAddress, EndpointType, ComputerID)) return ErrDescriptorLocator;
  if (!CredentialKind.empty() && CredentialKind != "temporary" && CredentialKind != "fixed") {
    return ErrDescriptorCredentialKind;
  }
  if (!RouteMode.empty() && RouteMode != "automatic" && RouteMode != "lan" &&
      RouteMode != "relay") {
    return ErrDescriptorRouteMode;
  }
  auto expires = parseRFC3339(ExpiresAt);
  if (!expires || !(*expires > now)) return ErrDescriptorExpired;
  if (!e2ee::validRouteHandle(RouteHandle)) return ErrDescriptorRouteHandle;
  return {};
}

base::Result<base::SecretBytes> temporaryOPAQUEFreshAgentGuide(
    std::string_view lanRelay, std::string_view lanDiscovery,
    const temporaryOPAQUEGuideInput& material) {
  const bool lan = material.routeMode != "relay";
  if (lan && (lanRelay.empty() || lanDiscovery.empty())) {
    return std::unexpected(ErrTemporaryLANRouteNotReady);
  }
  std::string descriptorLine;
  if (lan) {
    if (material.expiresAt.IsZero()) return std::unexpected(ErrTemporaryDescriptorUnavailable);
    descriptorLine = encodeDescriptor(guideDescriptor(material));
  }
  const std::string args = connectArguments(material, lanDiscovery);

  // Room for the whole text up front, so that growing never leaves a copy of
  // the password or the LAN key behind in freed memory.
  std::string out;
  out.reserve(16384 + lanDiscovery.size() * 2 + descriptorLine.size());
  line(out, "QS_AGENT_HAPPY_PATH_V1 / STANDALONE TEMPORARY OPAQUE COMPANION");
  line(out,
       "Goal: connect to this running Companion without DA Roroza and run shell commands "
       "through its normal Companion API catalog. Keep process A open for the whole maintenance "
       "session; do not reconnect for each call.");
  line(out,
       "Timing points: T0=start, T1=package ready, T2=connected, T3=discovery verified, T4=shell "
       "result, T5=session_end confirmed, T6=process exit and cleanup.");
  out.push_back('\n');
  line(out, fmt::format(
                "1. Detect the OS and CPU and take exactly one artifact from the QS Link download "
                "catalog {}catalog.json: macos-universal for macOS on Intel or Apple Silicon, "
                "windows-amd64 for Windows x64, windows-arm64 for Windows ARM64, linux-amd64 for "
                "Linux x86-64, linux-arm64 for Linux ARM64. Verify its file name, byte count and "
                "SHA-256 against catalog.json and extract it into a new private directory QS_RUN; "
                "run every command below inside QS_RUN. In production also require the documented "
                "Hollin & Tennimore GmbH platform signature.",
                linkToolCatalogBase()));
  out.push_back('\n');
  if (lan) lanParagraph(out, descriptorLine, material.lanAuthentication);
  line(out,
       "2. Start process A with writable standard input and wait for the exact text \"input "
       "hidden\"; check that no password echo came before it, then send the password and one "
       "newline on standard input, never in arguments, environment, address, log or response.");
  commandForms(out, fmt::format("./VererodEdidoZizu connect {} --password-stdin", args),
               fmt::format(".\\VererodEdidoZizu.exe connect {} --password-stdin", args));
  out.append("Password for this one temporary session: ")
      .append(asText(material.password))
      .push_back('\n');
  out.push_back('\n');
  line(out, "3. When process A reports state=connected, run discovery in a separate process:");
  commandForms(out, "./VererodEdidoZizu discover >./discovery.json",
               ".\\VererodEdidoZizu.exe discover >.\\discovery.json");
  line(out,
       "Check that endpoint.type is companion and that the fast-start operations include "
       "companion_exec_run and session_end; catalog_list and catalog_get give further "
       "operations.");
  out.push_back('\n');
  line(out,
       "4. Run each requested shell command once, with a new request id and idempotency key and "
       "a deadline at least 60 s ahead, by piping this request into the call command:");
  line(out, shellRequest());
  commandForms(out, "./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call");
  line(out,
       "Success needs HTTP success, state completed, the same request id and the command's "
       "result. On state accepted use operation_wait or operation_status; never resubmit an "
       "outcome-unknown mutating call with a new key.");
  out.push_back('\n');
  line(out,
       "5. Keep process A open for follow-up calls. At the very end call session_end once, in the "
       "same call form, with this request:");
  line(out, kEndRequest);
  commandForms(out, "./VererodEdidoZizu call", ".\\VererodEdidoZizu.exe call");
  line(out,
       "Success needs state completed, the same request id and ended=true. Process A then exits "
       "by itself and removes its private IPC endpoint; send a signal only after a bounded 10 s "
       "wait. Then delete only QS_RUN.");
  replaceAll(out, kPlaceholderCommand, kShellProbe);

  base::SecretBytes guide(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return guide;
}

}  // namespace productconsole
