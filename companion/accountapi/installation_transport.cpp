#include "companion/accountapi/installation_transport.h"

#include <algorithm>
#include <map>

#include "base/encoding.h"
#include "companion/accountnative/installation_request.h"
#include "companion/cspwire/json.h"

namespace accountapi {
namespace {

struct envelopeMembers {
  std::uint64_t Version = 0;
  cspwire::JSONRaw InstallationPublicKey;
  cspwire::JSONRaw EndpointPublicKey;
  std::string Payload;
  cspwire::JSONRaw InstallationSignature;
  cspwire::JSONRaw EndpointSignature;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(
        cspwire::JSONMember<&envelopeMembers::Version>("version"),
        cspwire::JSONMember<&envelopeMembers::InstallationPublicKey>("installation_public_key"),
        cspwire::JSONMember<&envelopeMembers::EndpointPublicKey>("endpoint_public_key"),
        cspwire::JSONMember<&envelopeMembers::Payload>("payload"),
        cspwire::JSONMember<&envelopeMembers::InstallationSignature>("installation_signature"),
        cspwire::JSONMember<&envelopeMembers::EndpointSignature>("endpoint_signature"));
  }
};

// A JSON value read again as a string.
struct stringValue {
  std::string Value;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&stringValue::Value>("value"));
  }
};

struct grantReply {
  std::uint64_t Version = 0;
  std::string OperationID;
  std::string Grant;
  static constexpr auto JSONFields() {
    return cspwire::JSONMembers(cspwire::JSONMember<&grantReply::Version>("version"),
                                cspwire::JSONMember<&grantReply::OperationID>("operation_id"),
                                cspwire::JSONMember<&grantReply::Grant>("grant"));
  }
};

void wipe(std::string& s) { std::fill(s.begin(), s.end(), '\0'); }

// Zeroes the grant and runtime tokens of a reply that is dropped.
void wipe(InstallationReply& reply) {
  wipe(reply.Grant);
  if (reply.Runtime) {
    wipe(reply.Runtime->Reservation);
    wipe(reply.Runtime->Lease);
  }
}

}  // namespace

bool installationEnvelopeFor(std::string_view operationID, base::ByteView envelope) {
  const std::string_view text = base::AsString(envelope);
  envelopeMembers e;
  if (cspwire::RequireJSONObjectFields(
          text, accountnative::kMaxInstallationEnvelope,
          {"version", "installation_public_key", "endpoint_public_key", "payload",
           "installation_signature", "endpoint_signature"}) ||
      cspwire::DecodeJSONObject(text, accountnative::kMaxInstallationEnvelope, e) || e.Version != 1)
    return false;
  auto payload = base::DecodeBase64urlStrict(e.Payload, accountnative::kMaxInstallationPayload);
  bool ok = payload && base::EncodeBase64url(*payload) == e.Payload;
  std::map<std::string, cspwire::JSONRaw> members;
  if (ok)
    ok = !cspwire::DecodeJSONObject(base::AsString(*payload),
                                    accountnative::kMaxInstallationPayload, members);
  if (ok) {
    auto id = members.find("operation_id");
    stringValue v;
    ok = id != members.end() &&
         !cspwire::DecodeJSONObject("{\"value\":" + id->second.Text + "}",
                                    accountnative::kMaxInstallationPayload, v) &&
         v.Value == operationID;
  }
  for (auto& [name, raw] : members) wipe(raw.Text);
  if (payload) base::Wipe(*payload);
  wipe(e.Payload);
  return ok;
}

base::Result<std::string> decodeInstallationGrant(std::string_view operationID,
                                                  base::ByteView body) {
  const std::string_view text = base::AsString(body);
  grantReply r;
  const bool ok =
      !cspwire::RequireJSONObjectFields(text, kMaxRuntimeBody,
                                        {"version", "operation_id", "grant"}) &&
      !cspwire::DecodeJSONObject(text, kMaxRuntimeBody, r) && r.Version == 1 &&
      r.OperationID == operationID && !r.Grant.empty() && r.Grant.size() <= kMaxInstallationGrant &&
      std::all_of(r.Grant.begin(), r.Grant.end(), [](char c) { return c >= '!' && c <= '~'; });
  if (!ok) {
    wipe(r.Grant);
    return base::Fail(ErrAuthenticationRejected);
  }
  return std::move(r.Grant);
}

namespace {

bool admissionOperation(std::string_view operation) {
  return operation == "service-grant" || operation == "reserve" || operation == "commit";
}

base::Error confirmCurrent(const std::shared_ptr<accountsignin::Client>& client,
                           const std::shared_ptr<SignedOutSelection>& selection,
                           const base::Context& ctx) {
  return WithCurrentConnection(client, selection, ctx,
                               [](const CurrencyCheck& check) { return check(); });
}

}  // namespace

void PrintTo(const InstallationReply&, std::ostream* os) {
  *os << "Telvora installation reply [redacted]";
}
std::ostream& operator<<(std::ostream& os, const InstallationReply& r) {
  PrintTo(r, &os);
  return os;
}
void PrintTo(const InstallationTransport& t, std::ostream* os) { *os << t.String(); }
std::ostream& operator<<(std::ostream& os, const InstallationTransport& t) {
  return os << t.String();
}
void PrintTo(const InstallationAdmissionTransport& t, std::ostream* os) { *os << t.String(); }
std::ostream& operator<<(std::ostream& os, const InstallationAdmissionTransport& t) {
  return os << t.String();
}

base::Error installationStatus(int status, base::ByteView body) {
  base::Error common = customerRuntimeStatus(status, body);
  if (base::As<RuntimeStatusError>(common)) return common;
  const std::string word = nativeErrorCode(body);
  const bool listed = (status == 403 &&
                       (word == "rights_changed_reconnect" || word == "no_consented_capability")) ||
                      (status == 410 && word == "session_duration_reached") ||
                      (status == 429 && word == "capacity_exhausted");
  if (listed) return RuntimeStatusError::Make(status, word);
  return ErrAuthenticationRejected;
}

base::Result<InstallationReply> InstallationTransport::post(const base::Context& ctx,
                                                            std::string_view operation,
                                                            std::string_view operationID,
                                                            base::ByteView envelope) const {
  const auto op = accountnative::FindInstallationOperation(operation);
  if (!present() || ctx.Done() || !op || !runtimeOperationID(operationID) || envelope.empty() ||
      envelope.size() > accountnative::kMaxInstallationEnvelope)
    return base::Fail(ErrAuthenticationRejected);
  base::SecretBytes copy(envelope);
  if (!installationEnvelopeFor(operationID, copy.view()))
    return base::Fail(ErrAuthenticationRejected);
  auto answer = postWithoutAuthorisation(ctx, endpoint_, op->Path, copy.view());
  if (!answer) return base::Fail(answer.error());
  const int status = int(answer->status);
  InstallationReply reply;
  base::Error err;
  if (status != 200) {
    err = installationStatus(status, answer->body.view());
  } else if (operation == "service-grant") {
    auto grant = decodeInstallationGrant(operationID, answer->body.view());
    if (grant)
      reply.Grant = std::move(*grant);
    else
      err = grant.error();
  } else {
    auto runtime = decodeCustomerRuntimeReply(operation, operationID, 200, answer->body.view());
    if (runtime)
      reply.Runtime = std::make_shared<CustomerRuntimeReply>(std::move(*runtime));
    else
      err = runtime.error();
  }
  answer->body.Clear();
  if (err) return base::Fail(err);
  return reply;
}

base::Result<InstallationReply> InstallationTransport::Post(const base::Context& ctx,
                                                            std::string_view operation,
                                                            std::string_view operationID,
                                                            base::ByteView envelope) const {
  if (operation != "renew" && operation != "release") return base::Fail(ErrAuthenticationRejected);
  return post(ctx, operation, operationID, envelope);
}

base::Result<InstallationReply> InstallationAdmissionTransport::Post(
    const base::Context& ctx, std::string_view operation, std::string_view operationID,
    base::ByteView envelope) const {
  if (!client_ || !selection_ || !transport_.present() || !admissionOperation(operation))
    return base::Fail(ErrContextChanged);
  auto invalidation = Invalidation(client_, selection_, ctx);
  if (!invalidation) return base::Fail(invalidation.error());
  // The request's own context ends as soon as the confirmation does.
  struct derivedContext {
    base::CancelableContext c;
    base::ContextLink link;
    ~derivedContext() {
      link.Undo();
      c.cancel();
    }
  } derived{base::WithCancel(ctx), {}};
  derived.link = derived.c.cancel.Link(*invalidation);
  if (invalidation->Done()) return base::Fail(ErrContextChanged);
  if (base::Error err = confirmCurrent(client_, selection_, ctx)) return base::Fail(err);
  auto reply = transport_.post(derived.c.ctx, operation, operationID, envelope);
  if (!reply) return reply;
  if (base::Error err = confirmCurrent(client_, selection_, ctx)) {
    wipe(*reply);
    return base::Fail(err);
  }
  return reply;
}

base::Result<InstallationTransport> InstallationAdmissionTransport::Maintenance() const {
  if (!selection_ || !transport_.present()) return base::Fail(ErrContextChanged);
  return transport_;
}

base::Result<InstallationAdmissionTransport> InstallationAdmission(
    const std::shared_ptr<accountsignin::Client>& client, const base::Context& ctx,
    const std::shared_ptr<SignedOutSelection>& selection) {
  if (!client || !selection || selection->client != client.get())
    return base::Fail(ErrContextChanged);
  auto endpoint = anonymousEndpointOf(client);
  if (!endpoint || !endpoint->clock->hasSource()) return base::Fail(ErrContextChanged);
  if (base::Error err = confirmCurrent(client, selection, ctx)) return base::Fail(err);
  return InstallationAdmissionTransport(client, selection,
                                        InstallationTransport(std::move(*endpoint)));
}

}  // namespace accountapi
