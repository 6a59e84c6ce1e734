#include "companion/accountapi/contexts.h"

#include <chrono>
#include <utility>

#include "base/encoding.h"
#include "base/utf8.h"
#include "companion/accountsignin/dpop.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspwire/json.h"

namespace accountapi {
namespace {

using accountsignin::ErrAuthenticationRejected;
using accountsignin::ErrContextChanged;
using accountsignin::ErrRenewalUncertain;
using accountsignin::ErrServiceUnavailable;
using accountsignin::ErrTimeUnavailable;

constexpr std::size_t kMaxErrorBody = 4096;
constexpr auto kMaxExchange = std::chrono::seconds(30);

struct errorBody {
  std::string Error;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&errorBody::Error>("error"));
  }
};

// The "error" of a body that is exactly {"error": text}; empty otherwise.
std::string ErrorCode(base::ByteView body) {
  const std::string_view text = base::AsString(body);
  errorBody e;
  if (cspwire::RequireJSONObjectFields(text, kMaxErrorBody, {"error"}) ||
      cspwire::DecodeJSONObject(text, kMaxErrorBody, e))
    return {};
  return e.Error;
}

bool APIOrigin(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  return accountsignin::exactHTTPSURL(origin) && origin.starts_with(kScheme) && !origin.ends_with("/") &&
         origin.substr(kScheme.size()).find('/') == std::string_view::npos;
}

struct contextObject {
  std::string Kind;
  std::string ID;
  std::string Label;
  bool RegistryAvailable = false;
  std::uint64_t Revision = 0;
  static constexpr auto JSONFields() {
    using C = contextObject;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&C::Kind>("kind"), JSONMember<&C::ID>("id"),
                                JSONMember<&C::Label>("label"),
                                JSONMember<&C::RegistryAvailable>("registry_available"),
                                JSONMember<&C::Revision>("revision"));
  }
};

struct contextsResponse {
  std::uint64_t Version = 0;
  std::string PrincipalID;
  std::string InstanceJKT;
  std::vector<cspwire::JSONRaw> Contexts;
  static constexpr auto JSONFields() {
    using R = contextsResponse;
    using cspwire::JSONMember;
    return cspwire::JSONMembers(JSONMember<&R::Version>("version"),
                                JSONMember<&R::PrincipalID>("principal_id"),
                                JSONMember<&R::InstanceJKT>("instance_jkt"),
                                JSONMember<&R::Contexts>("contexts"));
  }
};

bool ValidLabel(std::string_view label) {
  if (label.empty()) return false;
  std::size_t count = 0, pos = 0;
  while (pos < label.size()) {
    char32_t c = 0;
    if (!base::DecodeUTF8(label, pos, c)) return false;
    if (++count > kMaxLabelCodePoints) return false;
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

bool CompanyID(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

}  // namespace

base::Result<accountsignin::lentTokens> clientRequests::tokens(const base::Context& ctx) {
  if (!client_) return base::Fail(ErrServiceUnavailable);
  return client_->validatedAccountTokens(ctx);
}

base::Result<base::SecretBytes> clientRequests::getContexts(const base::Context& ctx,
                                                            const accountsignin::lentTokens& lent) {
  if (!client_) return base::Fail(ErrServiceUnavailable);
  std::shared_ptr<accountsignin::HTTPTransport> http = client_->accountTransport();
  std::weak_ptr<accountsignin::Client> weak = client_;
  contextsEndpoint endpoint{http.get(), client_->profile().apiOrigin, [weak] {
                              auto client = weak.lock();
                              return client ? client->TimeForAccountChecks() : base::WallTime();
                            }};
  return getContextsOver(ctx, endpoint, *client_, lent);
}

base::Result<base::SecretBytes> clientRequests::post(const base::Context& ctx, std::string_view path,
                                                     base::ByteView body, const accountsignin::lentTokens& lent) {
  if (!post_) return base::Fail(ErrServiceUnavailable);
  return post_(ctx, path, body, lent);
}

base::Result<std::string> clientRequests::newRequestID() {
  if (!requestID_) return base::Fail(ErrServiceUnavailable);
  return requestID_();
}

ContextRef ContextList::InitialContext(const std::optional<ContextRef>& preferred) const {
  if (choices_.empty()) return {};
  const ContextChoice& first = choices_.front();
  if (preferred) {
    for (const ContextChoice& c : choices_)
      if (c.Kind == preferred->Kind && c.ID == preferred->ID) return {c.Kind, c.ID};
    return {first.Kind, first.ID};
  }
  if (choices_.size() == 2) return {choices_[1].Kind, choices_[1].ID};
  return {first.Kind, first.ID};
}

base::Result<ContextList> Contexts(const std::shared_ptr<accountsignin::Client>& client,
                                   const base::Context& ctx, nativeAccountRequests& requests) {
  base::Error err;
  accountsignin::PhaseScope phase(ctx, accountsignin::kPhaseContexts, err);
  if (!client) return base::Fail(err = ErrServiceUnavailable);
  auto request = client->beginContextsRequest();
  if (!request) return base::Fail(err = request.error());
  auto lent = requests.tokens(ctx);
  if (!lent) return base::Fail(err = lent.error());
  auto choices = fetchContexts(ctx, *client, requests, *lent);
  if (!choices) return base::Fail(err = choices.error());
  if ((err = client->finishContextsRequest(lent->snapshot, *request))) return base::Fail(err);
  ContextList list;
  list.client_ = client.get();
  list.snapshot_ = lent->snapshot;
  list.request_ = *request;
  list.choices_ = std::move(*choices);
  return list;
}

base::Result<std::vector<ContextChoice>> fetchContexts(const base::Context& ctx,
                                                       accountsignin::Client& client,
                                                       nativeAccountRequests& requests,
                                                       const accountsignin::lentTokens& lent) {
  // Preconditions; the exchange itself tests currency again before it sends.
  if (lent.key.Thumbprint() != lent.snapshot.identity.thumbprint || !client.ownerCurrent(lent.snapshot))
    return base::Fail(ErrAuthenticationRejected);
  auto body = requests.getContexts(ctx, lent);
  if (!body) return base::Fail(body.error());
  auto choices = decodeContextsResponse(body->view(), lent.snapshot);
  body->Clear();
  if (!choices) return choices;
  if (!client.ownerCurrent(lent.snapshot)) return base::Fail(ErrContextChanged);
  return choices;
}

bool resourceNonce(std::string_view nonce) {
  if (nonce.size() != 43) return false;
  auto bytes = base::DecodeBase64urlStrict(nonce, 32);
  return bytes && bytes->size() == 32;
}

base::Result<base::SecretBytes> getContextsOver(const base::Context& parent, const contextsEndpoint& endpoint,
                                                accountsignin::Client& client,
                                                const accountsignin::lentTokens& lent) {
  const accountsignin::accountSnapshot& snapshot = lent.snapshot;
  if (!endpoint.http || !endpoint.now || lent.key.Thumbprint().empty() ||
      lent.key.Thumbprint() != snapshot.identity.thumbprint || !client.ownerCurrent(snapshot) ||
      !APIOrigin(endpoint.apiOrigin))
    return base::Fail(ErrAuthenticationRejected);
  const std::string url = endpoint.apiOrigin + std::string(kContextsPath);
  // The transport's own limit may be longer; the context bounds it.
  auto [ctx, cancel] = base::WithTimeout(parent, kMaxExchange, base::SystemContinuousClock());
  struct CancelOnExit {
    base::CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } stop{cancel};
  std::string nonce;
  for (int send = 0; send < 2; ++send) {
    if (!client.ownerCurrent(snapshot)) return base::Fail(ErrContextChanged);
    const base::WallTime now = endpoint.now();
    if (now.IsZero()) return base::Fail(ErrTimeUnavailable);
    auto proof = lent.key.APIProof("GET", url, lent.tokens.access, nonce, {}, now);
    if (!proof) return base::Fail(proof.error());
    accountsignin::HTTPRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Authorization", "DPoP " + lent.tokens.access}, {"DPoP", *proof},
                       {"Accept", "application/json"}};
    auto got = endpoint.http->RoundTrip(ctx, std::move(request));
    if (!got) {
      if (base::Is(got.error(), ErrTimeUnavailable)) return base::Fail(ErrTimeUnavailable);
      return base::Fail(ErrServiceUnavailable);
    }
    accountsignin::HTTPResponse& response = *got;
    if (response.truncated || response.body.size() > kMaxContextsBody) {
      response.body.Clear();
      return base::Fail(ErrServiceUnavailable);
    }
    if (!client.ownerCurrent(snapshot)) {
      response.body.Clear();
      return base::Fail(ErrContextChanged);
    }
    if (response.status == 200) return std::move(response.body);
    const std::string code = response.status == 401 ? ErrorCode(response.body.view()) : std::string();
    response.body.Clear();
    if (send == 0 && response.status == 401 && code == "use_dpop_nonce") {
      auto nonces = response.Values("DPoP-Nonce");
      if (nonces.size() == 1 && resourceNonce(nonces[0])) {
        nonce = std::string(nonces[0]);
        continue;
      }
    }
    if (response.status == 401 && (code == "reauthentication_required" || code == "instance_revoked"))
      return base::Fail(ErrRenewalUncertain);
    if (response.status >= 500 && response.status <= 599) return base::Fail(ErrServiceUnavailable);
    return base::Fail(ErrAuthenticationRejected);
  }
  return base::Fail(ErrAuthenticationRejected);  // not reached: the second send always returns
}

base::Result<std::vector<ContextChoice>> decodeContextsResponse(
    base::ByteView body, const accountsignin::accountSnapshot& snapshot) {
  const auto rejected = base::Fail(ErrAuthenticationRejected);
  const std::string_view text = base::AsString(body);
  contextsResponse response;
  if (cspwire::RequireJSONObjectFields(text, kMaxContextsBody,
                                       {"version", "principal_id", "instance_jkt", "contexts"}) ||
      cspwire::DecodeJSONObject(text, kMaxContextsBody, response))
    return rejected;
  if (response.Version != 1 || response.PrincipalID != snapshot.identity.subject ||
      response.InstanceJKT != snapshot.identity.thumbprint || response.Contexts.empty() ||
      response.Contexts.size() > kMaxContexts)
    return rejected;
  std::vector<ContextChoice> choices;
  choices.reserve(response.Contexts.size());
  for (const cspwire::JSONRaw& raw : response.Contexts) {
    contextObject c;
    if (cspwire::RequireJSONObjectFields(raw.Text, kMaxContextObject,
                                         {"kind", "id", "label", "registry_available", "revision"}) ||
        cspwire::DecodeJSONObject(raw.Text, kMaxContextObject, c))
      return rejected;
    choices.push_back({std::move(c.Kind), std::move(c.ID), std::move(c.Label), c.RegistryAvailable,
                       c.Revision});
  }
  if (validateContexts(choices, response.PrincipalID)) return rejected;
  return choices;
}

base::Error validateContexts(const std::vector<ContextChoice>& contexts, std::string_view principalID) {
  if (contexts.empty() || contexts.size() > kMaxContexts) return ErrAuthenticationRejected;
  if (contexts[0].Kind != "private" || contexts[0].ID != principalID) return ErrAuthenticationRejected;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const ContextChoice& c = contexts[i];
    if (!ValidLabel(c.Label) || c.Revision > kMaxRevision) return ErrAuthenticationRejected;
    if (i == 0) continue;
    if (c.Kind != "company" || !CompanyID(c.ID)) return ErrAuthenticationRejected;
    // Byte order, so equal neighbours fail too.
    if (i > 1 && !(contexts[i - 1].ID < c.ID)) return ErrAuthenticationRejected;
  }
  return base::Error();
}

base::Result<std::shared_ptr<ContextSelection>> SelectContext(
    const std::shared_ptr<accountsignin::Client>& client, const ContextList* list,
    std::string_view kind, std::string_view id) {
  if (!client || !list || list->client() != client.get()) return base::Fail(ErrContextChanged);
  std::optional<ContextChoice> found;
  for (const ContextChoice& c : list->Choices())
    if (c.Kind == kind && c.ID == id) {
      found = c;
      break;
    }
  return client->selectListedContext(list->snapshot(), list->request(), found);
}

base::Result<std::shared_ptr<ContextSelection>> CurrentSelection(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx) {
  if (!client) return base::Fail(ErrServiceUnavailable);
  return client->currentSelection(ctx);
}

bool SelectionCurrent(const std::shared_ptr<accountsignin::Client>& client,
                      const std::shared_ptr<ContextSelection>& selection) {
  return client && client->selectionCurrent(selection);
}

ContextChoice Choice(const std::shared_ptr<ContextSelection>& selection) {
  return selection ? selection->choice : ContextChoice{};
}

}  // namespace accountapi
