#include "companion/accountapi/customer_runtime.h"

#include <algorithm>
#include <initializer_list>

#include "base/hash.h"
#include "companion/cspwire/json.h"
#include "companion/cspwire/text.h"

namespace accountapi {
namespace {

using accountsignin::HTTPRequest;

struct statusWords {
  int status;
  std::initializer_list<std::string_view> words;
};

const statusWords kRuntimeStatusWords[] = {
    {400, {"invalid_request"}},
    {401,
     {"invalid_token", "invalid_dpop_proof", "use_dpop_nonce", "reauthentication_required",
      "instance_revoked"}},
    {403,
     {"access_denied", "blocked", "session_epoch_revoked", "session_binding_conflict",
      "lease_fence_conflict"}},
    {404, {"not_found", "session_not_found"}},
    {409,
     {"request_conflict", "operation_conflict", "sequence_conflict",
      "policy_changed_retry_new_operation", "assignment_changed", "assignment_unavailable",
      "revocation_pending"}},
    {410,
     {"request_expired", "reservation_no_longer_live", "lease_no_longer_live",
      "session_binding_already_used", "session_no_longer_live", "rights_cutoff_reached"}},
    {503, {"temporarily_unavailable", "clock_unavailable", "clock_rollback"}},
};

bool listedFor(int status, std::string_view word) {
  for (const statusWords& row : kRuntimeStatusWords)
    if (row.status == status)
      return std::find(row.words.begin(), row.words.end(), word) != row.words.end();
  return false;
}

struct tokenReply {
  std::uint64_t Version = 0;
  std::string OperationID;
  std::string Token;
};
struct reservationReply : tokenReply {
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&reservationReply::Version>("version"),
                                cspwire::JSONMember<&reservationReply::OperationID>("operation_id"),
                                cspwire::JSONMember<&reservationReply::Token>("reservation"));
  }
};
struct leaseReply : tokenReply {
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&leaseReply::Version>("version"),
                                cspwire::JSONMember<&leaseReply::OperationID>("operation_id"),
                                cspwire::JSONMember<&leaseReply::Token>("lease"));
  }
};
struct releaseReply {
  std::uint64_t Version = 0;
  std::string OperationID;
  std::string LeaseID;
  std::uint64_t Generation = 0;
  std::uint64_t Sequence = 0;
  std::string State;
  std::uint64_t OccupiedUntilS = 0;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&releaseReply::Version>("version"),
        cspwire::JSONMember<&releaseReply::OperationID>("operation_id"),
        cspwire::JSONMember<&releaseReply::LeaseID>("lease_id"),
        cspwire::JSONMember<&releaseReply::Generation>("generation"),
        cspwire::JSONMember<&releaseReply::Sequence>("sequence"),
        cspwire::JSONMember<&releaseReply::State>("state"),
        cspwire::JSONMember<&releaseReply::OccupiedUntilS>("occupied_until_s"));
  }
};

// Zeroes the decoded texts however the decoding ends.
struct wipedTexts {
  std::initializer_list<std::string*> texts;
  ~wipedTexts() {
    for (std::string* t : texts) std::fill(t->begin(), t->end(), '\0');
  }
};

template <typename Reply>
base::Result<std::string> decodeToken(std::string_view operationID, base::ByteView body,
                                      std::string_view member) {
  const std::string_view text = base::AsString(body);
  Reply r;
  wipedTexts wiped{{&r.Token}};
  if (cspwire::RequireJSONObjectFields(text, kMaxRuntimeBody,
                                       {"version", "operation_id", member}) ||
      cspwire::DecodeJSONObject(text, kMaxRuntimeBody, r) || r.Version != 1 ||
      r.OperationID != operationID || !runtimeToken(r.Token))
    return base::Fail(ErrAuthenticationRejected);
  return std::string(r.Token);
}

base::Result<CustomerRuntimeRelease> decodeRelease(std::string_view operationID,
                                                   base::ByteView body) {
  const std::string_view text = base::AsString(body);
  releaseReply r;
  if (cspwire::RequireJSONObjectFields(text, kMaxRuntimeBody,
                                       {"version", "operation_id", "lease_id", "generation",
                                        "sequence", "state", "occupied_until_s"}) ||
      cspwire::DecodeJSONObject(text, kMaxRuntimeBody, r) || r.Version != 1 ||
      r.OperationID != operationID || !cspwire::CanonicalUUID(r.LeaseID) || r.Generation < 1 ||
      r.Generation > kMaxRuntimeCounter || r.Sequence > kMaxRuntimeCounter ||
      r.OccupiedUntilS < 1 || r.OccupiedUntilS > kMaxOccupiedUntilS ||
      (r.State != "released" && r.State != "draining" && r.State != "expired"))
    return base::Fail(ErrAuthenticationRejected);
  return CustomerRuntimeRelease{r.LeaseID, r.Generation, r.Sequence, r.State, r.OccupiedUntilS};
}

// A successful sample of the clock after the epoch's first second.
base::Result<base::WallTime> sampleAfterEpoch(accountsignin::accountClock* clock) {
  if (!clock || !clock->hasSource()) return base::Fail(ErrTimeUnavailable);
  auto [now, ok] = clock->sample();
  auto ms = now.UnixMillis();
  if (!ok || !ms || *ms / 1000 <= 0) return base::Fail(ErrTimeUnavailable);
  return now;
}

std::string_view runtimePath(std::string_view operation) {
  if (operation == "reserve") return kRuntimeReservePath;
  if (operation == "commit") return kRuntimeCommitPath;
  if (operation == "renew") return kRuntimeRenewPath;
  if (operation == "release") return kRuntimeReleasePath;
  return {};
}

}  // namespace

void PrintTo(const CustomerRuntimeSource& s, std::ostream* os) { *os << s.String(); }
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeSource& s) {
  return os << s.String();
}
void PrintTo(const CustomerRuntimeRelease&, std::ostream* os) {
  *os << "Telvora customer runtime release [redacted]";
}
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeRelease& r) {
  PrintTo(r, &os);
  return os;
}
void PrintTo(const CustomerRuntimeReply&, std::ostream* os) {
  *os << "Telvora customer runtime reply [redacted]";
}
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeReply& r) {
  PrintTo(r, &os);
  return os;
}
void PrintTo(const RuntimeStatusError&, std::ostream* os) {
  *os << "Telvora customer runtime status [redacted]";
}
std::ostream& operator<<(std::ostream& os, const RuntimeStatusError& e) {
  PrintTo(e, &os);
  return os;
}
void PrintTo(const CustomerRuntimeTransport& t, std::ostream* os) { *os << t.String(); }
std::ostream& operator<<(std::ostream& os, const CustomerRuntimeTransport& t) {
  return os << t.String();
}

base::Error RuntimeStatusError::Make(int status, std::string code) {
  return base::Error::Typed(std::make_shared<RuntimeStatusError>(status, std::move(code)));
}

bool runtimeOperationID(std::string_view text) { return cspwire::CanonicalUUID(text); }

bool runtimeToken(std::string_view text) {
  return !text.empty() && text.size() <= kMaxRuntimeToken &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

base::Result<CustomerRuntimeSource> CustomerRuntimeSourceAt(const RegistryAssignment& assignment,
                                                            base::WallTime now) {
  if (!assignment.client() || !assignment.selection() || assignment.RequireForNewConnection(now))
    return base::Fail(ErrContextChanged);
  auto scope = assignment.bootstrap().CustomerRuntimeScopeDigest();
  if (!scope) return base::Fail(ErrAuthenticationRejected);
  const ContextSelection& selection = *assignment.selection();
  CustomerRuntimeSource s;
  s.issuer_ = selection.snapshot.identity.issuer;
  s.subject_ = selection.snapshot.identity.subject;
  s.kind_ = selection.choice.Kind;
  s.contextID_ = selection.choice.ID;
  s.assignmentID_ = assignment.id();
  const auto digest = assignment.document().SHA256();
  std::copy(digest.begin(), digest.end(), s.assignmentSHA256_.begin());
  s.registryScope_ = *scope;
  return s;
}

base::Error customerRuntimeStatus(int status, base::ByteView body) {
  const std::string word = nativeErrorCode(body);
  if (!word.empty() && listedFor(status, word)) return RuntimeStatusError::Make(status, word);
  return ErrAuthenticationRejected;
}

base::Result<CustomerRuntimeReply> decodeCustomerRuntimeReply(std::string_view operation,
                                                              std::string_view operationID,
                                                              int status, base::ByteView body) {
  if (body.empty() || body.size() > kMaxRuntimeBody || !runtimeOperationID(operationID))
    return base::Fail(ErrAuthenticationRejected);
  if (status != 200) return base::Fail(customerRuntimeStatus(status, body));
  CustomerRuntimeReply reply;
  reply.Version = 1;
  reply.OperationID = std::string(operationID);
  if (operation == "release") {
    auto release = decodeRelease(operationID, body);
    if (!release) return base::Fail(release.error());
    reply.Release = std::make_shared<CustomerRuntimeRelease>(std::move(*release));
    return reply;
  }
  if (operation == "reserve") {
    auto token = decodeToken<reservationReply>(operationID, body, "reservation");
    if (!token) return base::Fail(token.error());
    reply.Reservation = std::move(*token);
    return reply;
  }
  if (operation == "commit" || operation == "renew") {
    auto token = decodeToken<leaseReply>(operationID, body, "lease");
    if (!token) return base::Fail(token.error());
    reply.Lease = std::move(*token);
    return reply;
  }
  return base::Fail(ErrAuthenticationRejected);
}

base::Result<base::WallTime> customerRuntimeNow(accountsignin::Client& client) {
  return sampleAfterEpoch(client.accountClockShared().get());
}

base::Result<CustomerRuntimeReply> PostCustomerRuntimeAdmission(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const RegistryAssignment& assignment, std::string_view operation, std::string_view operationID,
    base::ByteView body) {
  if (!client || assignment.client() != client || !assignment.selection() ||
      (operation != "reserve" && operation != "commit") || !runtimeOperationID(operationID) ||
      body.empty() || body.size() > kMaxRuntimeBody)
    return base::Fail(ErrAuthenticationRejected);
  const std::shared_ptr<ContextSelection>& selection = assignment.selection();
  if (!client->selectionCurrent(selection)) return base::Fail(ErrContextChanged);
  base::SecretBytes copy(body);

  // The assignment must serve a new connection at the account's time, before
  // the tokens, before the send and once the answer is in.
  const auto requireAssignment = [&]() -> base::Error {
    auto now = customerRuntimeNow(*client);
    if (!now) return now.error();
    return assignment.RequireForNewConnection(*now);
  };
  if (base::Error err = client->prepareTime(ctx)) return base::Fail(err);
  if (base::Error err = requireAssignment()) return base::Fail(err);
  auto lent = client->validatedAccountTokens(ctx);
  if (!lent) return base::Fail(lent.error());
  if (lent->snapshot.generation != selection->snapshot.generation ||
      lent->snapshot.identity != selection->snapshot.identity ||
      !client->selectionCurrent(selection))
    return base::Fail(ErrContextChanged);
  if (base::Error err = requireAssignment()) return base::Fail(err);
  auto answer = postNativeAccountResponse(*client, ctx, runtimePath(operation), copy.view(),
                                          &lent->tokens, &lent->key, lent->snapshot);
  if (!answer) return base::Fail(answer.error());
  if (base::Error err = requireAssignment()) {
    answer->body.Clear();
    return base::Fail(err);
  }
  auto reply =
      decodeCustomerRuntimeReply(operation, operationID, int(answer->status), answer->body.view());
  answer->body.Clear();
  return reply;
}

base::Result<nativeAccountResponse> postWithoutAuthorisation(const base::Context& ctx,
                                                             const anonymousEndpoint& endpoint,
                                                             std::string_view path,
                                                             base::ByteView body) {
  if (!endpoint.http || !endpoint.timer) return base::Fail(ErrAuthenticationRejected);
  struct stopper {
    base::CancelFunc fn;
    ~stopper() { fn(); }
  };
  auto [limited, stop] = base::WithTimeout(ctx, kNativeRequestTimeLimit, *endpoint.timer);
  stopper stopOnExit{stop};
  base::SecretBytes copy(body);
  if (!endpoint.clock || !endpoint.clock->hasSource()) return base::Fail(ErrTimeUnavailable);
  if (base::Error err = accountsignin::prepareAccountTime(endpoint.clock.get(), limited))
    return base::Fail(err);
  if (auto before = sampleAfterEpoch(endpoint.clock.get()); !before)
    return base::Fail(before.error());

  HTTPRequest req;
  req.method = "POST";
  req.url = endpoint.origin + std::string(path);
  if (!accountsignin::SplitHTTPSURL(req.url)) return base::Fail(ErrAuthenticationRejected);
  req.headers.emplace_back("Content-Type", "application/json");
  req.headers.emplace_back("Accept", "application/json");
  req.body = std::move(copy);
  req.hasBody = true;
  req.responseLimit = kMaxRuntimeBody + 1;
  auto got = endpoint.http->RoundTrip(limited, std::move(req));
  if (!got) {
    if (base::Is(got.error(), ErrTimeUnavailable)) return base::Fail(ErrTimeUnavailable);
    return base::Fail(ErrServiceUnavailable);
  }
  if (got->truncated || got->body.size() > kMaxRuntimeBody || limited.Done()) {
    got->body.Clear();
    return base::Fail(ErrServiceUnavailable);
  }
  if (auto after = sampleAfterEpoch(endpoint.clock.get()); !after) {
    got->body.Clear();
    return base::Fail(after.error());
  }
  nativeAccountResponse out;
  out.status = got->status;
  out.body = std::move(got->body);
  return out;
}

base::Result<CustomerRuntimeReply> CustomerRuntimeTransport::Post(const base::Context& ctx,
                                                                  std::string_view operation,
                                                                  std::string_view operationID,
                                                                  base::ByteView body) const {
  if (!endpoint_.http || (operation != "renew" && operation != "release") ||
      !runtimeOperationID(operationID) || body.empty() || body.size() > kMaxRuntimeBody)
    return base::Fail(ErrAuthenticationRejected);
  auto answer = postWithoutAuthorisation(ctx, endpoint_, runtimePath(operation), body);
  if (!answer) return base::Fail(answer.error());
  auto reply =
      decodeCustomerRuntimeReply(operation, operationID, int(answer->status), answer->body.view());
  answer->body.Clear();
  return reply;
}

std::optional<anonymousEndpoint> anonymousEndpointOf(
    const std::shared_ptr<accountsignin::Client>& client) {
  if (!client) return std::nullopt;
  anonymousEndpoint e;
  e.origin = client->profile().apiOrigin;
  e.http = client->httpTransport();
  e.clock = client->accountClockShared();
  if (!e.http || !e.clock || !apiOriginValid(e.origin) ||
      e.origin.find_first_of("?#") != std::string::npos)
    return std::nullopt;
  return e;
}

base::Result<CustomerRuntimeTransport> CustomerRuntimeMaintenanceTransport(
    const std::shared_ptr<accountsignin::Client>& client) {
  auto endpoint = anonymousEndpointOf(client);
  if (!endpoint) return base::Fail(ErrAuthenticationRejected);
  return CustomerRuntimeTransport(std::move(*endpoint));
}

}  // namespace accountapi
