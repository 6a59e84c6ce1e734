#include "companion/csprelay/post_join_registry.h"

#include "companion/csprelay/errors.h"

namespace csprelay {
namespace {

// The registry's waiting authority of one route, asked through its client.
class RegistryWaitingAuthority final : public PostJoinWaitingAuthority {
 public:
  RegistryWaitingAuthority(std::shared_ptr<const cspregistryv2::Client> client,
                           cspregistryv2::PostJoinWaitingAuthority authority)
      : client_(std::move(client)), authority_(std::move(authority)) {}
  base::Error RequireCurrentPostJoinWaitingAuthority() override {
    return cspregistryv2::RequireCurrentPostJoinWaitingAuthority(*client_, authority_);
  }
  base::Error RunCurrentPostJoinWaitingTransition(
      const base::Context& ctx, const std::function<base::Error()>& body) override {
    return cspregistryv2::RunCurrentPostJoinWaitingTransition(*client_, ctx, authority_, body);
  }

 private:
  // The endpoint may outlive the opening's reference: keep the client alive.
  std::shared_ptr<const cspregistryv2::Client> client_;
  cspregistryv2::PostJoinWaitingAuthority authority_;
};

}  // namespace

base::Result<PostJoinAttemptResult>
RegistryPostJoinAuthorizer::RunCurrentPostJoinRelayAuthorizationAttempt(
    const base::Context& ctx, const PostJoinAttempt& attempt) {
  auto opened = cspregistryv2::RunCurrentPostJoinRelayAuthorizationAttempt(
      client_, ctx,
      [&attempt](const base::Context& c, base::ByteView proof, base::ByteView ticket,
                 const cspregistryv2::PostJoinStillFresh& fresh,
                 const cspregistryv2::PostJoinRelayTicketBody& body) {
        return attempt(c, proof, ticket, fresh, body);
      },
      authorization_);
  if (!opened) return base::Fail(opened.error());
  PostJoinAttemptResult out;
  out.connection = std::move(opened->connection);
  if (opened->waiting.present()) {
    // Clients are made shared (Client::New); one that is not backs no wait.
    auto client = client_.weak_from_this().lock();
    if (!client) {
      out.connection->Close();
      return base::Fail(ErrChannelUnavailable);
    }
    out.authority = std::make_shared<RegistryWaitingAuthority>(std::move(client), opened->waiting);
  }
  return out;
}

}  // namespace csprelay
