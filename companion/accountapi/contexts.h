// Account contexts and the user's choice among them.
//
// A signed-in account acts in one of several contexts: its private context
// (always listed first) and the companies it belongs to. Contexts fetches the
// list from the native account API and validates it strictly; SelectContext
// makes one entry the client's selection, which later account requests (the
// display profile, for one) are made for.
//
//   clientRequests requests(client);                       // the client's own requests
//   auto list = Contexts(client, ctx, requests);           // ends the old selection
//   ContextRef first = list->InitialContext(preferred);     // or the user's pick
//   auto sel = SelectContext(client, &*list, first.Kind, first.ID);
//   ... account requests for *sel ...
//   if (SelectionCurrent(client, *sel)) /* show their result */;
//   auto rev = list->NewRevocation(ctx, "instance");       // only for the list's account
//
// States of a selection: none -> selected (SelectContext) -> replaced (the
// next SelectContext), ended by a successful Contexts, or ended when the
// client clears its account state (sign-in, restore, sign-out, close). An
// ended selection never becomes current again; its `changed` context is
// cancelled when it is replaced or cleared.
//
// A ContextList is usable for SelectContext only until the next Contexts call
// begins or the account generation moves on; a later Contexts call also makes
// an earlier one still in flight fail with "Telvora account context changed".
//
// Locks: the counters and the selection are the client's, read and written
// under its owner lock (the account lock); no network exchange runs under it.
// CurrentSelection waits for that lock under the caller's context, the other
// operations wait without a limit. Every failure is one of the fixed account
// errors, returned bare; failures change nothing except that Contexts has
// already raised the client's contexts counter.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/accountapi/native_request.h"
#include "companion/accountapi/revocation.h"
#include "companion/accountsignin/client.h"

namespace accountapi {

using accountsignin::ContextChoice;
using accountsignin::ContextSelection;

inline constexpr std::size_t kMaxContextsBody = 65536;
inline constexpr std::size_t kMaxContextObject = 4096;
inline constexpr std::size_t kMaxContexts = 128;
inline constexpr std::size_t kMaxLabelCodePoints = 140;
inline constexpr std::uint64_t kMaxRevision = 9007199254740991;  // 2^53 - 1

// Names a context in requests and preferences.
struct ContextRef {
  std::string Kind;
  std::string ID;
  friend bool operator==(const ContextRef&, const ContextRef&) = default;
};

// The account client's requests that the operations of this package make,
// so that they run over the client's own transport in the product and over a
// fake in tests.
class nativeAccountRequests {
 public:
  virtual ~nativeAccountRequests() = default;
  // Valid tokens, the DPoP key and the snapshot they belong to (the client's
  // validatedAccountTokens); its errors.
  virtual base::Result<accountsignin::lentTokens> tokens(const base::Context& ctx) = 0;
  // The DPoP-authorised GET of kContextsPath: the body of a 200 answer, at
  // most kMaxContextsBody bytes; the exchange's account errors otherwise.
  virtual base::Result<base::SecretBytes> getContexts(const base::Context& ctx,
                                                      const accountsignin::lentTokens& lent) = 0;
  // The native account API POST of `body` to `path`: the body of a 200
  // answer; its account errors otherwise. The caller zeroes the result.
  virtual base::Result<base::SecretBytes> post(const base::Context& ctx, std::string_view path,
                                               base::ByteView body,
                                               const accountsignin::lentTokens& lent) = 0;
  // A fresh request identifier (lower-case version-4 UUID text).
  virtual base::Result<std::string> newRequestID() = 0;
};

// The GET of kContextsPath under `lent` over the shared exchange of the
// native account API (exchangeNativeAccount: its preconditions, currency
// tests, account time, proof, nonce retry, 30 s per send and the
// kMaxContextsBody bound), with the contexts' own rules for its last answer.
// Returns the body of a 200 answer, which the caller zeroes.
// Errors: the exchange's; for a last answer other than 200,
// ErrRenewalUncertain (401 with "reauthentication_required" or
// "instance_revoked"), ErrServiceUnavailable (any status from 500 to 599) and
// ErrAuthenticationRejected (every other status: a redirect, a second 401,
// 4xx). Every body that is not returned is zeroed.
base::Result<base::SecretBytes> getContextsOver(const base::Context& ctx,
                                                const nativeRequester& requester,
                                                const accountsignin::lentTokens& lent);

// The account requests of `client` itself, over its account transport to its
// profile's API origin, timed by its account clock: its tokens, the contexts
// GET, postNativeAccountResponse and newAccountRequestID.
class clientRequests : public nativeAccountRequests {
 public:
  explicit clientRequests(std::shared_ptr<accountsignin::Client> client)
      : client_(std::move(client)) {}

  base::Result<accountsignin::lentTokens> tokens(const base::Context& ctx) override;
  base::Result<base::SecretBytes> getContexts(const base::Context& ctx,
                                              const accountsignin::lentTokens& lent) override;
  // The body of a 200 answer; an answer of another status that the shared
  // layer hands back (revocation's 202, the runtime paths) is zeroed and
  // refused with ErrAuthenticationRejected.
  base::Result<base::SecretBytes> post(const base::Context& ctx, std::string_view path,
                                       base::ByteView body,
                                       const accountsignin::lentTokens& lent) override;
  base::Result<std::string> newRequestID() override;

 private:
  std::shared_ptr<accountsignin::Client> client_;
};

// The validated contexts of one successful Contexts call. Immutable; a
// default-constructed list is the absent list (no client, no choices).
class ContextList {
 public:
  ContextList() = default;

  // A copy of the choices, in service order.
  std::vector<ContextChoice> Choices() const { return choices_; }
  // The account's subject the list was fetched for.
  std::string PrincipalID() const { return snapshot_.identity.subject; }
  // The context to select first: the preferred one when listed, else the
  // private context; without a preference the one company of a two-entry
  // list, else the private context. Empty for a list without choices.
  ContextRef InitialContext(const std::optional<ContextRef>& preferred) const;

  // A revocation made only for the account the list was fetched for (see
  // newRevocation). ErrContextChanged for the absent list, a list whose
  // client is gone, or one from before the account moved on; otherwise
  // NewRevocation's errors.
  base::Result<Revocation> NewRevocation(
      const base::Context& ctx, std::string_view scope,
      base::ContinuousClock& clock = base::SystemContinuousClock()) const;

  // The client the list was fetched from; null for the absent list or once
  // that client is gone.
  std::shared_ptr<accountsignin::Client> client() const { return client_.lock(); }
  const accountsignin::accountSnapshot& snapshot() const { return snapshot_; }
  std::uint64_t request() const { return request_; }

 private:
  friend base::Result<ContextList> Contexts(const std::shared_ptr<accountsignin::Client>&,
                                            const base::Context&, nativeAccountRequests&);
  // Not owned: a list does not keep its client alive.
  std::weak_ptr<accountsignin::Client> client_;
  accountsignin::accountSnapshot snapshot_;
  std::uint64_t request_ = 0;
  std::vector<ContextChoice> choices_;
};

// Fetches and validates the contexts of the signed-in account (measured as
// phase "account.contexts") and ends the current selection. Errors:
// ErrServiceUnavailable (absent or closed client), those of the tokens and of
// fetchContexts, ErrContextChanged when the account or the contexts counter
// moved on meanwhile.
base::Result<ContextList> Contexts(const std::shared_ptr<accountsignin::Client>& client,
                                   const base::Context& ctx, nativeAccountRequests& requests);

// The GET and its answer under `lent`: the exchange's errors;
// ErrAuthenticationRejected for an answer that breaks a rule;
// ErrContextChanged when `lent`'s snapshot is no longer current afterwards.
// The answer's buffer is zeroed once examined.
base::Result<std::vector<ContextChoice>> fetchContexts(const base::Context& ctx,
                                                       accountsignin::Client& client,
                                                       nativeAccountRequests& requests,
                                                       const accountsignin::lentTokens& lent);

// The body of a 200 contexts answer read strictly (exactly "version",
// "principal_id", "instance_jkt" and "contexts"; each context exactly its
// five members; no nulls; at most 65536 and 4096 bytes), checked against the
// snapshot's subject and key thumbprint and by validateContexts.
// ErrAuthenticationRejected.
base::Result<std::vector<ContextChoice>> decodeContextsResponse(
    base::ByteView body, const accountsignin::accountSnapshot& snapshot);

// A company context's id: a lower-case UUID in its 36-character form
// (8-4-4-4-12 hex digits).
bool ValidCompanyContextID(std::string_view id);

// 1 to 128 entries; first the private context with `principalID`, then
// companies with lower-case UUID ids, strictly ascending; labels of 1 to 140
// code points of valid UTF-8 with no control character; revisions at most
// 2^53 - 1. ErrAuthenticationRejected.
base::Error validateContexts(const std::vector<ContextChoice>& contexts,
                             std::string_view principalID);

// Makes the choice with exactly `kind` and `id` of `list` the client's
// selection, ending the one before. ErrContextChanged for an absent list, one
// of another client or one that is no longer current (a newer Contexts call
// has begun, the account moved on); ErrAuthenticationRejected when the list
// holds no such choice. Failures leave the previous selection current.
base::Result<std::shared_ptr<ContextSelection>> SelectContext(
    const std::shared_ptr<accountsignin::Client>& client, const ContextList* list,
    std::string_view kind, std::string_view id);

// The client's current selection, waiting for the owner lock no longer than
// `ctx` allows (its error). ErrServiceUnavailable for an absent client;
// ErrContextChanged when there is none current.
base::Result<std::shared_ptr<ContextSelection>> CurrentSelection(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx);

// Whether `selection` is still the client's current one (its `changed` is not
// looked at). False for an absent client.
bool SelectionCurrent(const std::shared_ptr<accountsignin::Client>& client,
                      const std::shared_ptr<ContextSelection>& selection);

// A copy of the chosen context; all fields empty for an absent selection.
ContextChoice Choice(const std::shared_ptr<ContextSelection>& selection);

}  // namespace accountapi
