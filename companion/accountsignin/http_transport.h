// HTTP round trips of the account code.
//
// An account request passes through a chain of HTTPTransport layers (the
// issuer's admission, the DPoP proof, the account clock) before the last one,
// HTTPSTransport, sends it on a fresh TLS connection. Bodies are whole byte
// buffers in memory: every account body is small and bounded, and each layer
// that holds one overwrites it with zeros when it is done.
//
// HTTPSTransport opens one connection per request ("Connection: close") to an
// IP literal or to the first answering address the system resolver gives,
// follows no redirect, sends no cookie and decodes no content encoding. A
// response body is read up to its declared length, or to the end of the
// stream, and at most `responseLimit` bytes: a longer one is cut there and
// marked `truncated`, so the layer above can refuse it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/tls_conn.h"

namespace accountsignin {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HTTPRequest {
  HTTPRequest() = default;
  HTTPRequest(HTTPRequest&&) = default;
  HTTPRequest& operator=(HTTPRequest&&) = default;
  // Overwrites the header values: "Authorization" carries the access token.
  ~HTTPRequest();

  std::string method;
  std::string url;
  HeaderList headers;
  base::SecretBytes body;
  bool hasBody = false;
  // The most body bytes read from the answer; 0: the transport's own limit.
  std::size_t responseLimit = 0;
  // Every value of the header `name` (case ignored).
  std::vector<std::string_view> Values(std::string_view name) const;
};

struct HTTPResponse {
  unsigned status = 0;
  HeaderList headers;
  base::SecretBytes body;
  bool truncated = false;  // the body went on past the reader's limit
  std::vector<std::string_view> Values(std::string_view name) const;
};

class HTTPTransport {
 public:
  virtual ~HTTPTransport() = default;
  virtual base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) = 0;
};

// The send of an HTTPS request failed (connection, TLS, malformed response).
inline const base::FixedError ErrHTTPSFailed{"account HTTPS request failed"};

struct HTTPSSettings {
  // Trust: the system's roots, or only these DER certificates.
  bool systemRoots = true;
  std::vector<base::Bytes> rootsDER;
  // Applied to each connection's TLS settings before the handshake (the
  // account clock's time, for instance). Without it, certificates are judged
  // at the system's wall time.
  std::function<void(cspcarrier::TLSClientConfig&)> configureTLS;
  base::Duration timeout = std::chrono::seconds(30);
  std::size_t responseLimit = 65537;
};

class HTTPSTransport : public HTTPTransport {
 public:
  explicit HTTPSTransport(HTTPSSettings settings) : settings_(std::move(settings)) {}
  // Errors: ErrHTTPSFailed wrapping the cause; a time error from the TLS
  // connection check stays detectable through it.
  base::Result<HTTPResponse> RoundTrip(const base::Context& ctx, HTTPRequest request) override;

 private:
  HTTPSSettings settings_;
};

// The parts of an https URL with an IP literal or DNS host.
struct URLParts {
  std::string host;  // without brackets
  std::uint16_t port = 443;
  std::string hostPort;  // as written in the URL (the Host header)
  std::string target;    // path and query, "/" when empty
};
std::optional<URLParts> SplitHTTPSURL(std::string_view url);

}  // namespace accountsignin
