#include "companion/accountapi/contexts.h"

#include <utility>

#include "base/utf8.h"
#include "companion/accountsignin/errors.h"
#include "companion/accountsignin/phase_timings.h"
#include "companion/cspwire/json.h"

namespace accountapi {
namespace {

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
    return cspwire::JSONMembers(
        JSONMember<&R::Version>("version"), JSONMember<&R::PrincipalID>("principal_id"),
        JSONMember<&R::InstanceJKT>("instance_jkt"), JSONMember<&R::Contexts>("contexts"));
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

}  // namespace

bool ValidCompanyContextID(std::string_view id) {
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

base::Result<accountsignin::lentTokens> clientRequests::tokens(const base::Context& ctx) {
  if (!client_) return base::Fail(ErrServiceUnavailable);
  return client_->validatedAccountTokens(ctx);
}

base::Result<base::SecretBytes> clientRequests::getContexts(const base::Context& ctx,
                                                            const accountsignin::lentTokens& lent) {
  if (!client_) return base::Fail(ErrServiceUnavailable);
  return getContextsOver(ctx, requesterOf(*client_), lent);
}

base::Result<base::SecretBytes> clientRequests::post(const base::Context& ctx,
                                                     std::string_view path, base::ByteView body,
                                                     const accountsignin::lentTokens& lent) {
  if (!client_) return base::Fail(ErrServiceUnavailable);
  auto got =
      postNativeAccountResponse(*client_, ctx, path, body, &lent.tokens, &lent.key, lent.snapshot);
  if (!got) return base::Fail(got.error());
  if (got->status != 200) {
    got->body.Clear();
    return base::Fail(ErrAuthenticationRejected);
  }
  return std::move(got->body);
}

base::Result<std::string> clientRequests::newRequestID() { return newAccountRequestID(); }

base::Result<Revocation> ContextList::NewRevocation(const base::Context& ctx,
                                                    std::string_view scope,
                                                    base::ContinuousClock& clock) const {
  std::shared_ptr<accountsignin::Client> client = client_.lock();
  if (!client) return base::Fail(ErrContextChanged);
  return newRevocation(client, &ctx, scope, &snapshot_, clock);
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
  list.client_ = client;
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
  if (lent.key.Thumbprint() != lent.snapshot.identity.thumbprint ||
      !client.ownerCurrent(lent.snapshot))
    return base::Fail(ErrAuthenticationRejected);
  auto body = requests.getContexts(ctx, lent);
  if (!body) return base::Fail(body.error());
  auto choices = decodeContextsResponse(body->view(), lent.snapshot);
  body->Clear();
  if (!choices) return choices;
  if (!client.ownerCurrent(lent.snapshot)) return base::Fail(ErrContextChanged);
  return choices;
}

base::Result<base::SecretBytes> getContextsOver(const base::Context& ctx,
                                                const nativeRequester& requester,
                                                const accountsignin::lentTokens& lent) {
  auto got = exchangeNativeAccount(ctx, requester, {"GET", kContextsPath, {}, kMaxContextsBody},
                                   &lent.tokens, &lent.key, lent.snapshot);
  if (!got) return base::Fail(got.error());
  if (got->status == 200) return std::move(got->body);
  const unsigned status = got->status;
  const std::string code = status == 401 ? nativeErrorCode(got->body.view()) : std::string();
  got->body.Clear();
  if (status == 401 && (code == "reauthentication_required" || code == "instance_revoked"))
    return base::Fail(ErrRenewalUncertain);
  // Unlike the POST paths, every server error means "try later" here.
  if (status >= 500 && status <= 599) return base::Fail(ErrServiceUnavailable);
  return base::Fail(ErrAuthenticationRejected);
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
    if (cspwire::RequireJSONObjectFields(
            raw.Text, kMaxContextObject,
            {"kind", "id", "label", "registry_available", "revision"}) ||
        cspwire::DecodeJSONObject(raw.Text, kMaxContextObject, c))
      return rejected;
    choices.push_back(
        {std::move(c.Kind), std::move(c.ID), std::move(c.Label), c.RegistryAvailable, c.Revision});
  }
  if (validateContexts(choices, response.PrincipalID)) return rejected;
  return choices;
}

base::Error validateContexts(const std::vector<ContextChoice>& contexts,
                             std::string_view principalID) {
  if (contexts.empty() || contexts.size() > kMaxContexts) return ErrAuthenticationRejected;
  if (contexts[0].Kind != "private" || contexts[0].ID != principalID)
    return ErrAuthenticationRejected;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const ContextChoice& c = contexts[i];
    if (!ValidLabel(c.Label) || c.Revision > kMaxRevision) return ErrAuthenticationRejected;
    if (i == 0) continue;
    if (c.Kind != "company" || !ValidCompanyContextID(c.ID)) return ErrAuthenticationRejected;
    // Byte order, so equal neighbours fail too.
    if (i > 1 && !(contexts[i - 1].ID < c.ID)) return ErrAuthenticationRejected;
  }
  return base::Error();
}

base::Result<std::shared_ptr<ContextSelection>> SelectContext(
    const std::shared_ptr<accountsignin::Client>& client, const ContextList* list,
    std::string_view kind, std::string_view id) {
  if (!client || !list || list->client() != client) return base::Fail(ErrContextChanged);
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
