#include "companion/framedrelay/dial.h"

#include "base/clock.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace framedrelay {
namespace {

constexpr std::string_view kPublicPrefix = "public:";

struct HostPortParts {
  std::string host;
  std::uint16_t port = 0;
};

std::optional<HostPortParts> splitHostPort(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos)
    return std::nullopt;
  if (host.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + std::uint32_t(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return HostPortParts{std::string(host), static_cast<std::uint16_t>(value)};
}

base::Result<std::unique_ptr<Connection>> registerOn(
    const base::Context& ctx, std::unique_ptr<cspcarrier::Conn> stream, std::string_view role,
    std::string_view routeHandle, std::string_view locator, std::int64_t maximum,
    const cspproductadmission::Admission* admission) {
  std::shared_ptr<cspcarrier::Conn> conn(std::move(stream));
  auto closeWith = [&](base::Error err) -> base::Result<std::unique_ptr<Connection>> {
    conn->Close();
    return base::Fail(std::move(err));
  };
  base::ContinuousTime deadline = base::SystemContinuousClock().Now() + kRegistrationBudget;
  if (ctx.Deadline() && *ctx.Deadline() < deadline) deadline = *ctx.Deadline();
  if (base::Error err = conn->SetDeadline(deadline)) return closeWith(err);
  if (base::Error err =
          base::WriteAll(*conn, base::AsBytes(registrationLine(role, routeHandle, locator))))
    return closeWith(err);
  auto reader = std::make_unique<cspcarrier::BufferedReader>(*conn, kDialledReaderSize);
  auto line = readBoundedRegistrationLine(*reader, kMaxReplyLine);
  if (!line) {
    // An overlong reply is a refusal by the relay, not a transport failure.
    if (base::Is(line.error(), ErrLineTooLong))
      return closeWith(NewRegistrationError(kRegistrationRejected));
    return closeWith(line.error());
  }
  if (base::Error err = judgeReply(*line, admission)) return closeWith(err);
  if (base::Error err = conn->SetDeadline(std::nullopt)) return closeWith(err);
  return std::make_unique<Connection>(std::move(conn), std::move(reader), maximum, false,
                                      base::SharedTimers());
}

base::Error checkDial(std::string_view relayAddress, std::string_view role,
                      std::string_view routeHandle) {
  if (role != "endpoint" && role != "controller") return ErrRoleRejected;
  if (relayAddress.empty() || relayAddress.find("://") != std::string_view::npos ||
      routeHandle.empty())
    return ErrAddressRequired;
  return base::Error();
}

base::Result<std::unique_ptr<Connection>> dialTCP(const base::Context& ctx,
                                                  std::string_view relayAddress,
                                                  std::string_view role,
                                                  std::string_view routeHandle,
                                                  std::string_view locator, std::int64_t maximum,
                                                  const cspproductadmission::Admission* admission) {
  if (base::Error err = checkDial(relayAddress, role, routeHandle)) return base::Fail(err);
  auto stream = DialRelayTCP(ctx, relayAddress);
  if (!stream) {
    base::Error cause = stream.error();
    return base::Fail(base::Error::Hiding(
        std::string(ErrUnavailableBeforeProtocol.OwnText()) + ": " + cause.Message(),
        base::Join({ErrUnavailableBeforeProtocol, cause})));
  }
  return registerOn(ctx, std::move(*stream), role, routeHandle, locator, maximum, admission);
}

}  // namespace

bool validLocator(std::string_view locator) {
  if (locator.starts_with(kPublicPrefix)) locator.remove_prefix(kPublicPrefix.size());
  if (locator.size() != 64) return false;
  for (char c : locator)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string typedLocator(std::string_view locator) {
  if (locator.starts_with(kPublicPrefix)) return std::string(locator);
  return "sha256:" + std::string(locator);
}

std::string registrationLine(std::string_view role, std::string_view routeHandle,
                             std::string_view locator) {
  std::string line = "QS-RELAY/1 frame " + std::string(role) + " " + std::string(routeHandle);
  if (!locator.empty()) line.append(" ").append(typedLocator(locator));
  return line + "\n";
}

base::Error judgeReply(std::string_view line, const cspproductadmission::Admission* admission) {
  if (line == "ERR registration unavailable\n" || line == "ERR registration expired\n" ||
      line == "ERR locator unavailable\n")
    return NewRegistrationError(kRegistrationUnavailable);
  if (line.starts_with("ERR ")) return NewRegistrationError(kRegistrationRejected);
  if (admission && !admission->LocalProduct().empty())
    return admission->VerifyRelayAcknowledgement(line);
  if (line == "OK\n") return base::Error();
  return NewRegistrationError(kRegistrationRejected);
}

base::Result<std::string> readBoundedRegistrationLine(cspcarrier::BufferedReader& reader,
                                                      std::size_t maximum) {
  std::string line;
  while (line.size() < maximum) {
    auto b = reader.ReadByte();
    if (!b)
      return base::Fail(base::Is(b.error(), base::ErrEOF) ? base::ErrUnexpectedEOF : b.error());
    line.push_back(static_cast<char>(*b));
    if (*b == '\n') return line;
  }
  return base::Fail(ErrLineTooLong);
}

base::Result<std::unique_ptr<cspcarrier::Conn>> DialRelayTCP(const base::Context& ctx,
                                                             std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return base::Fail(base::Error::New("address " + std::string(address) + " invalid"));
  std::vector<cspconnectioninfo::IPAddress> ips;
  if (auto literal = cspconnectioninfo::ParseIPAddress(parts->host)) {
    ips.push_back(*literal);
  } else {
    auto found = cspcarrier::LookupIP(ctx, parts->host);
    if (!found) return base::Fail(found.error());
    ips = std::move(*found);
  }
  if (ips.empty()) return base::Fail(base::Error::New("no address for " + parts->host));
  auto timed = base::WithTimeout(ctx, kRegistrationBudget, base::SystemContinuousClock());
  auto conn = cspcarrier::DialTCP(timed.ctx, {ips.front(), parts->port},
                                  {.keepAlive = std::chrono::seconds(30)});
  timed.cancel();
  return conn;
}

base::Result<std::unique_ptr<Connection>> DialWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view role,
    std::string_view routeHandle, std::int64_t maximum,
    const cspproductadmission::Admission* admission) {
  return dialTCP(ctx, relayAddress, role, routeHandle, "", maximum, admission);
}

base::Result<std::unique_ptr<Connection>> DialEndpointWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator, std::int64_t maximum,
    const cspproductadmission::Admission* admission) {
  if (!validLocator(locator)) return base::Fail(ErrLocatorRejected);
  return dialTCP(ctx, relayAddress, "endpoint", routeHandle, locator, maximum, admission);
}

base::Result<std::unique_ptr<Connection>> DialLocatedControllerWithProductAdmission(
    const base::Context& ctx, std::string_view relayAddress, std::string_view routeHandle,
    std::string_view locator, std::int64_t maximum,
    const cspproductadmission::Admission* admission) {
  if (!validLocator(locator)) return base::Fail(ErrLocatorRejected);
  return dialTCP(ctx, relayAddress, "controller", routeHandle, locator, maximum, admission);
}

base::Result<std::unique_ptr<Connection>> DialWithCarrier(
    const base::Context& ctx, std::string_view relayAddress, std::string_view role,
    std::string_view routeHandle, std::int64_t maximum, std::string_view locator,
    const cspproductadmission::Admission* admission, const std::vector<Carrier>& carriers) {
  if (base::Error err = checkDial(relayAddress, role, routeHandle)) return base::Fail(err);
  if (!locator.empty() && !validLocator(locator))
    return base::Fail(cspcarrier::ErrTransportUnavailable);
  // The relay address names the endpoint's own host and port; its TLS
  // server name, which may differ from an IP host, plays no part here.
  if (carriers.size() != 1 || carriers[0].Endpoint.Carrier != "wss" ||
      cspcarrier::HostPort(carriers[0].Endpoint.Host, carriers[0].Endpoint.Port) != relayAddress)
    return base::Fail(cspcarrier::ErrTransportUnavailable);
  auto stream = cspcarrier::DialEndpoint(ctx, carriers[0].Now, carriers[0].Endpoint);
  if (!stream) return base::Fail(stream.error());
  return registerOn(ctx, std::move(*stream), role, routeHandle, locator, maximum, admission);
}

}  // namespace framedrelay
