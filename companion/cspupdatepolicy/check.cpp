#include "companion/cspupdatepolicy/check.h"

#include "companion/cspupdatepolicy/store.h"

namespace cspupdatepolicy {
namespace {

bool validPolicyURL(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return false;
  const std::string_view rest = url.substr(kScheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  return accountsignin::SplitHTTPSURL(url).has_value();
}

base::Error fetchAndStore(const base::Context& ctx, accountsignin::HTTPTransport& client,
                          std::string_view url, const Store& store,
                          std::span<const base::Bytes> keys) {
  accountsignin::HTTPRequest request;
  request.method = "GET";
  request.url = std::string(url);
  request.headers.emplace_back("Accept", "application/json");
  request.responseLimit = kResponseReadLimit;
  base::Result<accountsignin::HTTPResponse> response = client.RoundTrip(ctx, std::move(request));
  if (!response) return response.error();
  // The response (and its body, a SecretBytes) is wiped when it goes.
  if (response->status != 200) return ErrHTTPResponse;
  if (response->body.empty() || response->truncated || response->body.size() > kMaxEnvelopeBytes) {
    return ErrResponse;
  }
  base::Result<Verified> fetched = VerifyWithKeys(response->body.view(), keys);
  if (!fetched) return fetched.error();
  return store.ReplaceWithKeys(keys, *fetched);
}

}  // namespace

CheckResult Check(const base::Context& ctx, accountsignin::HTTPTransport* client,
                  std::string_view url, std::string_view policyPath, std::string_view product,
                  std::span<const base::Bytes> keys, std::uint64_t runningRelease) {
  CheckResult result;
  result.decision = UnknownDecision(runningRelease);
  if (client == nullptr || url.empty() || policyPath.empty() || keys.empty() ||
      !knownProduct(product) || runningRelease == 0) {
    result.Err = ErrCheckUnavailable;
    return result;
  }
  if (!validPolicyURL(url)) {
    result.Err = ErrURL;
    return result;
  }
  const Store store{std::string(policyPath)};
  result.Err = fetchAndStore(ctx, *client, url, store, keys);
  result.Refreshed = !result.Err;
  if (base::Result<Verified> stored = store.LoadWithKeys(keys)) {
    result.decision = stored->Decision(product, runningRelease);
    result.Revision = stored->body.revision;
    result.PublishedAt = stored->body.publishedAt;
    result.RefreshAfter = stored->body.refreshAfter;
  }
  return result;
}

}  // namespace cspupdatepolicy
