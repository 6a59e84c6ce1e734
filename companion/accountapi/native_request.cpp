#include "companion/accountapi/native_request.h"

#include <array>

#include "base/encoding.h"
#include "companion/cspwire/json.h"

namespace accountapi {
namespace {

using accountsignin::HTTPRequest;
using accountsignin::HTTPResponse;

constexpr std::array<nativeEndpoint, 7> kEndpoints{{
    {kAssignmentPath, 8192, 65536, false},
    {kServiceGrantPath, 8192, 65536, false},
    {kRevokePath, 8192, 65536, false},
    {kPresentationPath, 8192, 196608, false},
    {kDisplayProfilePath, 8192, 196608, false},
    {kRuntimeReservePath, 16384, 16384, true},
    {kRuntimeCommitPath, 16384, 16384, true},
}};

struct errorBody {
  std::string Error;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&errorBody::Error>("error"));
  }
};

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

void PrintTo(const nativeAccountResponse& r, std::ostream* os) {
  *os << "native account response " << r.status << " [redacted]";
}

const nativeEndpoint* findNativeEndpoint(std::string_view path) {
  for (const nativeEndpoint& e : kEndpoints)
    if (e.path == path) return &e;
  return nullptr;
}

base::Result<std::string> newAccountRequestID(base::Random& random) {
  std::array<std::uint8_t, 16> b{};
  random.Fill(base::MutableByteView(b.data(), b.size()));
  b[6] = std::uint8_t((b[6] & 0x0F) | 0x40);
  b[8] = std::uint8_t((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

bool isAccountRequestID(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !isLowerHex(text[i])) return false;
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool resourceNonce(std::string_view text) {
  if (text.size() != 43) return false;
  auto decoded = base::DecodeBase64urlStrict(text, 32);
  return decoded && decoded->size() == 32;
}

bool apiOriginValid(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  return accountsignin::exactHTTPSURL(origin) && origin.starts_with(kScheme) &&
         origin.substr(kScheme.size()).find('/') == std::string_view::npos;
}

std::string nativeErrorCode(base::ByteView body) {
  static constexpr std::array<std::string_view, 1> kNames{"error"};
  const std::string_view text = base::AsString(body);
  if (cspwire::RequireJSONObjectFields(text, kMaxErrorBody, kNames)) return {};
  errorBody decoded;
  if (cspwire::DecodeJSONObject(text, kMaxErrorBody, decoded)) return {};
  return decoded.Error;
}

nativeRequester requesterOf(Client& client) {
  nativeRequester r;
  r.http = client.httpTransport();
  r.apiOrigin = client.profile().apiOrigin;
  Client* c = &client;
  r.now = [c] { return c->TimeForAccountChecks(); };
  r.current = [c](const accountSnapshot& s) { return c->ownerCurrent(s); };
  return r;
}

base::Result<nativeAccountResponse> exchangeNativeAccount(
    const base::Context& ctx, const nativeRequester& requester, const nativeRequest& request,
    const nativeTokens* tokens, const DPoPKey* key, const accountSnapshot& snapshot) {
  const bool post = request.method == "POST";
  if (!tokens || !key || !requester.http || !requester.now || !requester.current ||
      !requester.clock || (!post && request.method != "GET") || (!post && !request.body.empty()) ||
      !apiOriginValid(requester.apiOrigin) || key->Thumbprint().empty() ||
      key->Thumbprint() != snapshot.identity.thumbprint || !requester.current(snapshot))
    return base::Fail(ErrAuthenticationRejected);
  const std::string url = requester.apiOrigin + std::string(request.path);
  struct stopper {
    base::CancelFunc& fn;
    ~stopper() { fn(); }
  };

  std::string nonce;
  for (int send = 0; send < 2; ++send) {
    if (!requester.current(snapshot)) return base::Fail(ErrContextChanged);
    const base::WallTime now = requester.now();
    if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
    auto proof = key->APIProof(request.method, url, tokens->access, nonce, request.body, now);
    if (!proof) return base::Fail(proof.error());

    HTTPRequest req;
    req.method = std::string(request.method);
    req.url = url;
    if (post) req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("Accept", "application/json");
    req.headers.emplace_back("Authorization", "DPoP " + tokens->access);
    req.headers.emplace_back("DPoP", std::move(*proof));
    if (post) {
      req.body = base::SecretBytes(request.body);
      req.hasBody = true;
    }
    req.responseLimit = request.responseLimit + 1;
    // Each send has the whole limit, the nonce retry included.
    auto [limited, stop] = base::WithTimeout(ctx, kNativeRequestTimeLimit, *requester.clock);
    stopper stopOnExit{stop};
    auto got = requester.http->RoundTrip(limited, std::move(req));
    if (!got) {
      if (base::Is(got.error(), ErrTimeUnavailable)) return base::Fail(ErrTimeUnavailable);
      return base::Fail(ErrServiceUnavailable);
    }
    if (got->truncated || got->body.size() > request.responseLimit) {
      got->body.Clear();
      return base::Fail(ErrServiceUnavailable);
    }
    if (!requester.current(snapshot)) {
      got->body.Clear();
      return base::Fail(ErrContextChanged);
    }
    if (send == 0 && got->status == 401) {
      auto nonces = got->Values("DPoP-Nonce");
      if (nonces.size() == 1 && resourceNonce(nonces[0]) &&
          nativeErrorCode(got->body.view()) == "use_dpop_nonce") {
        nonce = std::string(nonces[0]);
        got->body.Clear();
        continue;
      }
    }
    nativeAccountResponse out;
    out.status = got->status;
    out.body = std::move(got->body);
    return out;
  }
  return base::Fail(ErrAuthenticationRejected);  // not reached: the second answer is the last
}

base::Error nativeStatusError(unsigned status, std::string_view code) {
  if (status == 401 && (code == "reauthentication_required" || code == "instance_revoked"))
    return ErrRenewalUncertain;
  if (status == 503) return ErrServiceUnavailable;
  if (status == 409) {
    if (code == "request_conflict") return ErrContextChanged;
    if (code == "assignment_changed") return ErrAssignmentChanged;
    if (code == "revocation_pending") return ErrRevocationPending;
    if (code == "assignment_unavailable") return ErrServiceUnavailable;
  }
  if (status == 410 && code == "request_expired") return ErrRequestExpired;
  return ErrAuthenticationRejected;
}

base::Result<nativeAccountResponse> postNativeAccountResponse(
    const nativeRequester& requester, const base::Context& ctx, std::string_view path,
    base::ByteView body, const nativeTokens* tokens, const DPoPKey* key,
    const accountSnapshot& snapshot) {
  const nativeEndpoint* endpoint = findNativeEndpoint(path);
  if (!endpoint || body.empty() || body.size() > endpoint->requestLimit)
    return base::Fail(ErrAuthenticationRejected);
  auto got = exchangeNativeAccount(ctx, requester, {"POST", path, body, endpoint->responseLimit},
                                   tokens, key, snapshot);
  if (!got) return got;
  if (endpoint->everyStatus || got->status == 200 || (path == kRevokePath && got->status == 202))
    return got;
  base::Error err = nativeStatusError(got->status, nativeErrorCode(got->body.view()));
  got->body.Clear();
  return base::Fail(err);
}

base::Result<nativeAccountResponse> postNativeAccountResponse(
    Client& client, const base::Context& ctx, std::string_view path, base::ByteView body,
    const nativeTokens* tokens, const DPoPKey* key, const accountSnapshot& snapshot) {
  return postNativeAccountResponse(requesterOf(client), ctx, path, body, tokens, key, snapshot);
}

base::Result<base::SecretBytes> postNativeAccount(Client& client, const base::Context& ctx,
                                                  std::string_view path, base::ByteView body,
                                                  const nativeTokens* tokens, const DPoPKey* key,
                                                  const accountSnapshot& snapshot) {
  if (path != kAssignmentPath && path != kServiceGrantPath)
    return base::Fail(ErrAuthenticationRejected);
  auto got = postNativeAccountResponse(client, ctx, path, body, tokens, key, snapshot);
  if (!got) return base::Fail(got.error());
  return std::move(got->body);
}

}  // namespace accountapi
