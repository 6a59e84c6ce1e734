#include "companion/cmd/qs-companion/productconsole/temporary_opaque_session.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>
#include <filesystem>

#include "companion/cmd/qs-companion/commandbase/local_companion.h"
#include "companion/cmd/qs-companion/nativesession/native_caller.h"
#include "companion/cspwire/json_writer.h"
#include "companion/e2ee/identifiers.h"
#include "companion/internal/ownerfile/ownerfile.h"

namespace productconsole {
namespace {

using namespace std::chrono_literals;

bool blank(std::string_view s) { return commandbase::TrimSpace(s).empty(); }

// host and port as a host:port split reads them: a bracketed host, or one
// colon only.
bool splitHostPort(std::string_view address, std::string_view& host, std::string_view& port) {
  if (!address.empty() && address.front() == '[') {
    auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':')
      return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return host.find_first_of("[]") == std::string_view::npos &&
           port.find_first_of("[]:") == std::string_view::npos;
  }
  auto colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos)
    return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return host.find_first_of("[]") == std::string_view::npos &&
         port.find_first_of("[]") == std::string_view::npos;
}

bool routableNumericAddress(std::string_view text) {
  const std::string s(text);
  unsigned char v6[16];
  in_addr v4{};
  std::uint32_t ip4 = 0;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    ip4 = ntohl(v4.s_addr);
  } else if (inet_pton(AF_INET6, s.c_str(), v6) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kMapped, 12) == 0) {
      ip4 = (std::uint32_t{v6[12]} << 24) | (std::uint32_t{v6[13]} << 16) |
            (std::uint32_t{v6[14]} << 8) | v6[15];
    } else {
      static constexpr unsigned char kZero[16] = {};
      static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      if (std::memcmp(v6, kZero, 16) == 0 || std::memcmp(v6, kLoop, 16) == 0) return false;
      return v6[0] != 0xff;
    }
  } else {
    return false;
  }
  if (ip4 == 0) return false;            // unspecified
  if ((ip4 >> 24) == 127) return false;  // loopback
  if ((ip4 >> 28) == 0xe) return false;  // multicast 224/4
  return true;
}

// Seconds since 1970 with up to three decimals.
std::string unixSecondsText(base::WallTime t) {
  const std::int64_t ms = t.UnixMillis().value_or(0);
  std::string out = fmt::format("{}", ms / 1000);
  if (ms % 1000 != 0) {
    std::string frac = fmt::format(".{:03d}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

std::string hexOf(base::ByteView v) { return base::ToHex(v); }

void wipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

base::SecretBytes secretOf(std::string& hex) {
  base::SecretBytes out(
      base::ByteView(reinterpret_cast<const std::uint8_t*>(hex.data()), hex.size()));
  wipeString(hex);
  return out;
}

void removeTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

base::Error validateTemporaryOPAQUEStart(std::string_view routeMode, std::string_view relayAddress,
                                         std::string_view lanAddress) {
  if (routeMode != "relay" && routeMode != "lan" && routeMode != "auto")
    return ErrTemporaryRouteMode;
  std::string_view host, port;
  if (relayAddress.find("://") != std::string_view::npos ||
      !splitHostPort(relayAddress, host, port) || blank(host) || blank(port)) {
    return ErrTemporaryRelayAddress;
  }
  if (routeMode == "relay") return {};
  if (!routableNumericAddress(lanAddress)) return ErrTemporaryLANAddress;
  return {};
}

base::Result<base::SecretBytes> randomBytesFrom(base::Random* source, std::size_t count) {
  if (source == nullptr) return base::Fail(ErrTemporaryRandomness);
  base::SecretBytes out(count);
  source->Fill(out.mutable_view());
  return out;
}

base::Result<std::string> randomHexFrom(base::Random* source, std::size_t count) {
  auto raw = randomBytesFrom(source, count);
  if (!raw) return base::Fail(raw.error());
  return hexOf(raw->view());  // the raw bytes are wiped as `raw` goes
}

base::Result<temporaryOPAQUEMaterial> prepareTemporaryOPAQUEMaterial(
    std::string_view runDirectory, std::string_view computerID, base::WallTime start,
    base::Random* random, const nativepackage::VerifiedProductNativePackage& runtime,
    std::string_view routeMode, std::string_view relayAddress, std::string_view lanAddress) {
  if (random == nullptr || start.IsZero()) return base::Fail(ErrTemporaryMaterial);
  if (!e2ee::NormalizeComputerID(computerID)) return base::Fail(ErrTemporaryCompanionID);
  auto programs = runtime.revalidateTemporaryOPAQUE();
  if (!programs) return base::Fail(programs.error());

  temporaryOPAQUEMaterial m;
  auto root = ownerfile::MkdirTemp(runDirectory, "temporary-opaque-", *random);
  if (!root) return base::Fail(ErrTemporaryRunDirectory);
  m.runRoot = *root;
  auto fail = [&](base::Error err) -> base::Result<temporaryOPAQUEMaterial> {
    m.password.Clear();
    m.lanAuthentication.Clear();
    removeTree(m.runRoot);
    return base::Fail(std::move(err));
  };
  m.sessionFile = m.runRoot + "/session.json";
  m.passwordFile = m.runRoot + "/password";
  m.lanAuthFile = m.runRoot + "/lan-authentication";
  m.e2eeBinary = programs->e2ee;
  m.python = programs->python;
  m.core = programs->core;
  m.relayAddress = std::string(relayAddress);
  m.routeMode = std::string(routeMode);
  m.lanPublicHost = std::string(lanAddress);
  m.computerID = std::string(computerID);

  auto handle = randomHexFrom(random, 32);
  auto suffix = randomHexFrom(random, 16);
  auto endpoint = randomHexFrom(random, 16);
  auto password = randomHexFrom(random, 24);
  auto lanKey = randomHexFrom(random, 32);
  auto token = randomHexFrom(random, 32);
  if (!handle || !suffix || !endpoint || !password || !lanKey || !token) {
    if (password) wipeString(*password);
    if (lanKey) wipeString(*lanKey);
    if (token) wipeString(*token);
    return fail(ErrTemporaryRandomness);
  }
  m.routeHandle = *handle;
  m.sessionID = "temporary-companion-" + *suffix;
  m.endpointID = *endpoint;
  m.password = secretOf(*password);
  m.lanAuthentication = secretOf(*lanKey);

  auto ms = start.UnixMillis();
  auto sessionEnd = start.Add(1h);
  auto absoluteEnd = start.Add(4h);
  if (!ms || !sessionEnd || !absoluteEnd) {
    wipeString(*token);
    return fail(ErrTemporaryMaterial);
  }
  m.sessionExpiresAt = *sessionEnd;
  m.expiresAt = *absoluteEnd;

  auto workspace = ownerfile::CreateOrCheckDirectory(m.runRoot + "/workspace");
  if (!workspace) {
    wipeString(*token);
    return fail(ErrTemporaryWorkspace);
  }

  std::string session;
  session.reserve(1024 + workspace->size() * 2);
  {
    cspwire::JSONWriter w(session);
    w.BeginObject();
    w.Key("absolute_expires_at");
    w.Raw(unixSecondsText(m.expiresAt));
    w.Key("capabilities");
    w.BeginArray();
    w.String("exec");
    w.String("session");
    w.String("system");
    w.EndArray();
    w.Key("endpoint");
    w.String("http://127.0.0.1:1/unused");
    w.Key("endpoint_id");
    w.String(m.endpointID);
    w.Key("endpoint_type");
    w.String("companion");
    w.Key("expires_at");
    w.Raw(unixSecondsText(m.sessionExpiresAt));
    w.Key("idle_timeout_seconds");
    w.Uint(3600);
    w.Key("password_generation");
    w.Uint(1);
    w.Key("session_id");
    w.String(m.sessionID);
    w.Key("token");
    w.String(*token);
    w.Key("workspace");
    w.String(*workspace);
    w.EndObject();
  }
  wipeString(*token);
  if (base::Error err = nativesession::writeExclusiveProductSession(m.sessionFile, session)) {
    return fail(err);
  }
  if (!ownerfile::WriteExclusive(m.passwordFile, m.password.view())) {
    return fail(ErrTemporaryPasswordFile);
  }
  if (!ownerfile::WriteExclusive(m.lanAuthFile, m.lanAuthentication.view())) {
    return fail(ErrTemporaryLANAuthFile);
  }
  return m;
}

}  // namespace productconsole
