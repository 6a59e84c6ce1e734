#include "companion/cspopaque/login_server.h"

#include "base/ct.h"
#include "companion/cspopaque/server_setup_internal.h"

namespace cspopaque {
namespace {

bool SameBinding(const Binding& a, const Binding& b) {
  const bool client = base::crypto::ConstantTimeEqual(a.ClientIdentity, b.ClientIdentity);
  const bool server = base::crypto::ConstantTimeEqual(a.ServerIdentity, b.ServerIdentity);
  const bool context = base::crypto::ConstantTimeEqual(a.Context, b.Context);
  const bool id = base::crypto::ConstantTimeEqual(a.CredentialIdentifier, b.CredentialIdentifier);
  return client & server & context & id;
}

}  // namespace

base::Result<base::Bytes> RegistrationResponseFor(base::ByteView storedSecret,
                                                  base::ByteView request, const Binding& binding) {
  auto prepared = serverFor(storedSecret, binding);
  if (!prepared) return base::Fail(prepared.error());
  auto respond = [&]() -> base::Result<base::Bytes> {
    // serverFor has just validated this binding: only the request is left.
    if (request.size() != kRegistrationRequestSize) return base::Fail(ErrRegistrationRequest);
    auto parsed = ParseRegistrationRequest(request);
    if (!parsed) return base::Fail(parsed.error());
    auto response = prepared->server->RegistrationResponse(*parsed, binding.CredentialIdentifier);
    if (!response) return base::Fail(response.error());
    if (response->size() != kRegistrationResponseSize)
      return base::Fail(ErrRegistrationResponseLength);
    return response;
  };
  auto result = respond();
  flushServer(prepared->server);
  return result;
}

base::Result<NewLoginServerResult> NewLoginServer(base::ByteView storedSecret,
                                                  base::ByteView record, const Binding& binding,
                                                  base::Random& random) {
  auto prepared = serverFor(storedSecret, binding);
  if (!prepared) return base::Fail(prepared.error());
  // serverFor has just validated this binding: only the record is left.
  if (record.size() != kRegistrationRecordSize) {
    flushServer(prepared->server);
    return base::Fail(ErrRegistrationRecord);
  }
  if (auto parsed = ParseRegistrationRecord(record); !parsed) {
    flushServer(prepared->server);
    return base::Fail(parsed.error());
  }
  NewLoginServerResult result;
  result.server.reset(new LoginServer(std::move(*prepared->server), binding, record, random));
  result.ID = prepared->ID;
  return result;
}

LoginServer::LoginServer(Server server, Binding binding, base::ByteView record,
                         base::Random& random)
    : server_(std::move(server)), binding_(std::move(binding)), record_(record), random_(&random) {}

LoginServer::~LoginServer() { Close(); }

void LoginServer::clear() {
  if (output_) {
    output_->Wipe();
    output_.reset();
  }
  flushServer(server_);
  server_.reset();
  record_.Clear();
}

void LoginServer::Close() {
  std::lock_guard lock(mu_);
  clear();
}

base::Result<base::Bytes> LoginServer::KE2(const Binding& binding, base::ByteView record,
                                           base::ByteView ke1) {
  std::lock_guard lock(mu_);
  if (!server_ || output_ || record.size() != kRegistrationRecordSize || ke1.size() != kKE1Size) {
    clear();
    return base::Fail(ErrLoginState);
  }
  if (base::Error err = binding.Validate()) {
    clear();
    return base::Fail(err);
  }
  // The server was configured with the context, and holds the server identity, of
  // the binding it was prepared for; a KE2 for any other binding or record would
  // mix two credentials in one transcript.
  if (!SameBinding(binding, binding_) || !base::crypto::ConstantTimeEqual(record, record_.view())) {
    clear();
    return base::Fail(ErrLoginState);
  }
  auto parsedRecord = ParseRegistrationRecord(record);
  if (!parsedRecord) {
    clear();
    return base::Fail(parsedRecord.error());
  }
  auto parsedKE1 = ParseKE1(ke1);
  if (!parsedKE1) {
    clear();
    return base::Fail(parsedKE1.error());
  }
  auto result = server_->GenerateKE2(*parsedKE1, *parsedRecord, binding.CredentialIdentifier,
                                     binding.ClientIdentity, *random_);
  if (!result) {
    clear();
    return base::Fail(result.error());
  }
  if (result->ke2.size() != kKE2Size || result->output.expectedClientMac.size() != kMacSize ||
      result->output.sessionKey.size() != kSessionKeySize) {
    result->output.Wipe();
    clear();
    return base::Fail(ErrKE2OutputLength);
  }
  output_.emplace(std::move(result->output));
  return std::move(result->ke2);
}

base::Result<base::SecretBytes> LoginServer::Finish(base::ByteView ke3) {
  std::lock_guard lock(mu_);
  if (!server_ || !output_ || ke3.size() != kKE3Size) {
    clear();
    return base::Fail(ErrKE3);
  }
  auto parsed = ParseKE3(ke3);
  if (!parsed) {
    clear();
    return base::Fail(parsed.error());
  }
  auto secret = Server::Finish(*parsed, *output_);
  clear();
  if (!secret) return base::Fail(secret.error());
  return secret;
}

}  // namespace cspopaque
