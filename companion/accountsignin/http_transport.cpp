#include "companion/accountsignin/http_transport.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

#include "base/io.h"
#include "companion/accountsignin/credentials.h"
#include "companion/cspcarrier/endpoint.h"
#include "companion/cspcarrier/http_message.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspconnectioninfo/ip_address.h"

namespace accountsignin {
namespace {

constexpr std::size_t kResponseHeadLimit = 16384;

std::vector<std::string_view> ValuesOf(const HeaderList& headers, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), name.size()) == 0)
      out.push_back(v);
  return out;
}

base::Error Failed(const base::Error& cause) {
  return base::Wrap(cause, "account HTTPS request failed");
}

}  // namespace

HTTPRequest::~HTTPRequest() {
  for (auto& header : headers) wipeText(header.second);
}

std::vector<std::string_view> HTTPRequest::Values(std::string_view name) const {
  return ValuesOf(headers, name);
}
std::vector<std::string_view> HTTPResponse::Values(std::string_view name) const {
  return ValuesOf(headers, name);
}

std::optional<URLParts> SplitHTTPSURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  URLParts out;
  out.hostPort = std::string(authority);
  out.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (out.target.front() != '/') out.target.insert(out.target.begin(), '/');
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    out.port = std::uint16_t(value);
  }
  out.host = std::string(host);
  return out;
}

base::Result<HTTPResponse> HTTPSTransport::RoundTrip(const base::Context& ctx,
                                                     HTTPRequest request) {
  std::optional<URLParts> parts = SplitHTTPSURL(request.url);
  if (!parts) return base::Fail(Failed(base::Error::New("not an https URL")));
  auto [reqCtx, cancel] = base::WithTimeout(ctx, settings_.timeout, base::SystemContinuousClock());
  std::optional<cspconnectioninfo::IPAddress> ip = cspconnectioninfo::ParseIPAddress(parts->host);
  std::vector<cspconnectioninfo::IPAddress> addresses;
  if (ip) {
    addresses.push_back(*ip);
  } else {
    auto found = cspcarrier::LookupIP(reqCtx, parts->host);
    if (!found) return base::Fail(Failed(found.error()));
    addresses = std::move(*found);
    if (addresses.size() > cspcarrier::kMaxResolvedAddresses)
      addresses.resize(cspcarrier::kMaxResolvedAddresses);
  }
  // The first address that answers, in the resolver's order.
  base::Result<std::unique_ptr<cspcarrier::Conn>> tcp =
      base::Fail(Failed(base::Error::New("no address")));
  for (const auto& address : addresses) {
    tcp = cspcarrier::DialTCP(reqCtx, cspcarrier::NetAddress{address, parts->port});
    if (tcp || reqCtx.Done()) break;
  }
  if (!tcp) return base::Fail(Failed(tcp.error()));
  cspcarrier::TLSClientConfig tls;
  tls.serverName = parts->host;
  tls.serverNameIsIP = ip.has_value();
  tls.systemRoots = settings_.systemRoots;
  tls.rootsDER = settings_.rootsDER;
  tls.verifyTime = [] { return base::SystemWallClock().Now(); };
  if (settings_.configureTLS) settings_.configureTLS(tls);
  auto conn = cspcarrier::ClientTLS(std::move(*tcp), tls);
  if (!conn) return base::Fail(Failed(conn.error()));
  std::shared_ptr<cspcarrier::TLSConn> c(std::move(*conn));
  std::weak_ptr<cspcarrier::TLSConn> weak = c;
  base::ContextCallback expire = reqCtx.OnEnd([weak] {
    if (auto p = weak.lock()) p->SetDeadline(base::ContinuousTime::Min());
  });
  struct Detacher {
    base::ContextCallback& cb;
    ~Detacher() { cb.Detach(); }
  } detacher{expire};
  if (base::Error err = c->Handshake(reqCtx)) return base::Fail(Failed(err));

  // The head carries the header values (an access token among them): it is
  // written into one buffer of its final size, with no growth that would leave
  // copies behind, and wiped once copied out.
  const std::string length = request.hasBody || request.method == "POST"
                                 ? "Content-Length: " + std::to_string(request.body.size()) + "\r\n"
                                 : std::string();
  constexpr std::string_view kVersionHost = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kClose = "Connection: close\r\n\r\n";
  std::size_t headSize = request.method.size() + 1 + parts->target.size() + kVersionHost.size() +
                         parts->hostPort.size() + 2 + length.size() + kClose.size();
  for (const auto& [k, v] : request.headers) headSize += k.size() + 2 + v.size() + 2;
  std::string head;
  head.reserve(headSize);
  head.append(request.method).append(" ").append(parts->target).append(kVersionHost);
  head.append(parts->hostPort).append("\r\n");
  for (const auto& [k, v] : request.headers) head.append(k).append(": ").append(v).append("\r\n");
  head.append(length).append(kClose);
  base::SecretBytes wire(head.size() + request.body.size());
  std::copy(head.begin(), head.end(), wire.data());
  std::copy(request.body.data(), request.body.data() + request.body.size(),
            wire.data() + head.size());
  wipeText(head);
  if (base::Error err = base::WriteAll(*c, wire.view())) return base::Fail(Failed(err));

  auto response = cspcarrier::ReadHTTPResponseHead(*c, kResponseHeadLimit);
  if (!response) return base::Fail(Failed(response.error()));
  // Nothing here asks for an interim answer (no Expect, no Upgrade).
  if (response->status < 200) return base::Fail(Failed(base::Error::New("interim response")));
  if (response->chunked) return base::Fail(Failed(base::Error::New("chunked response")));
  HTTPResponse out;
  out.status = response->status;
  out.headers = response->fields;
  const std::size_t limit = request.responseLimit ? request.responseLimit : settings_.responseLimit;
  std::size_t want = limit;
  if (response->contentLength)
    want = std::size_t(std::min<std::uint64_t>(*response->contentLength, limit));
  base::SecretBytes buf(limit);
  // Bytes past the declared length belong to no body.
  std::size_t got = std::min(response->rest.size(), want);
  std::copy_n(response->rest.begin(), got, buf.data());
  // The head's bytes were moved out from in front of the body, which leaves
  // stale body bytes in the spare capacity: wipe all of it.
  response->rest.resize(response->rest.capacity());
  base::Wipe(response->rest);
  bool ended = false;
  while (got < want) {
    // Never past the declared length: bytes after it belong to no body.
    base::IOResult r = c->Read(base::MutableByteView(buf.data() + got, want - got));
    got += std::size_t(r.n);
    if (r.err) {
      if (!base::Is(r.err, base::ErrEOF)) {
        if (!response->contentLength)
          break;  // a stream without length may end with close_notify missing
        return base::Fail(Failed(r.err));
      }
      ended = true;
      break;
    }
  }
  if (response->contentLength && got < *response->contentLength && got < limit)
    return base::Fail(Failed(base::ErrUnexpectedEOF));
  out.truncated = (response->contentLength && *response->contentLength > limit) ||
                  (!response->contentLength && !ended && got == limit);
  out.body = base::SecretBytes(base::ByteView(buf.data(), got));
  c->Close();
  return out;
}

}  // namespace accountsignin
