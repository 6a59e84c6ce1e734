// The OPAQUE login server's two steps over one fixed setup and registered
// credential. The first byte picks a scenario; the rest feeds it:
//   0  a made-up KE1 and KE3: KE1 is parsed and answered or refused, and a
//      made-up KE3 never finishes the login;
//   1  an honest client (its nonces and key share from the input) logs in, and
//      its KE3 is delivered intact or with one byte changed: the login finishes
//      exactly when it is intact, with the client's session key;
//   2  the honest KE1 with one byte changed: client and server never end up
//      agreeing on a session.
// In every scenario the server ends cleared: a second KE2 or Finish is refused.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/random.h"
#include "base/testing/scripted_random.h"
#include "companion/cspopaque/login_server.h"
#include "fuzz/support/input.h"
#include "testkit/opaque_client.h"

namespace {

using fuzzsupport::Require;
using namespace cspopaque;

const base::Bytes kPassword = base::ToBytes("correct horse battery staple");

struct Enrolled {
  ServerSetup setup;
  Binding binding;
  base::Bytes record;
};

const Enrolled& Fixture() {
  static const Enrolled enrolled = [] {
    const std::string realm = "Example Realm";
    const base::Bytes clientFp(32, 0x11), serverFp(32, 0x22), transcript(32, 0x33);
    base::ScriptedRandom setupRandom(base::Bytes(96, 1));
    auto identity = EncodeServerIdentity(realm, serverFp).value();
    Enrolled e{GenerateServerSetup(realm, serverFp, identity, 1, setupRandom).value(), {}, {}};
    e.binding = BuildBinding(realm, clientFp, serverFp, 1, transcript, 1, e.setup.ID).value();
    base::ScriptedRandom clientRandom(base::Bytes(64, 2));
    auto client = testkit::OpaqueClient::ForBinding(kPassword, e.binding, clientRandom);
    auto request = client.RegistrationRequest().value();
    auto response = RegistrationResponseFor(e.setup.SecretBytes.view(), request, e.binding).value();
    e.record = client.FinalizeRegistration(response).value().record;
    return e;
  }();
  return enrolled;
}

// Both later calls of a finished or failed login are refused.
void RequireCleared(LoginServer& server, base::ByteView ke1) {
  const auto& f = Fixture();
  auto ke2 = server.KE2(f.binding, f.record, ke1);
  Require(!ke2 && base::Is(ke2.error(), ErrLoginState), "cleared server answered KE1");
  auto secret = server.Finish(base::Bytes(64, 0));
  Require(!secret && base::Is(secret.error(), ErrKE3), "cleared server finished a login");
}

void Flip(base::Bytes& bytes, fuzzsupport::Input& in) {
  std::size_t at = in.U16() % bytes.size();
  bytes[at] ^= static_cast<std::uint8_t>(in.Byte() | 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& f = Fixture();
  fuzzsupport::Input in(data, size);
  std::uint8_t scenario = in.Byte() % 3;
  base::ScriptedRandom serverRandom(in.Take(96));
  auto made = NewLoginServer(f.setup.SecretBytes.view(), f.record, f.binding, serverRandom);
  Require(made.has_value(), "fixed credential refused");
  LoginServer& server = *made->server;

  if (scenario == 0) {
    base::ByteView ke1 = in.Take(96);
    auto ke2 = server.KE2(f.binding, f.record, ke1);
    if (ke2) {
      Require(ke1.size() == 96 && ke2->size() == 320, "KE2 for a KE1 of the wrong size");
      auto secret = server.Finish(in.Rest());
      Require(!secret, "made-up KE3 finished the login");
    }
    RequireCleared(server, ke1);
    return 0;
  }

  base::ScriptedRandom clientRandom(in.Take(96));
  auto client = testkit::OpaqueClient::ForBinding(kPassword, f.binding, clientRandom);
  base::Bytes ke1 = client.KE1().value();
  if (scenario == 2) Flip(ke1, in);
  auto ke2 = server.KE2(f.binding, f.record, ke1);
  if (!ke2) {
    Require(scenario == 2, "honest KE1 refused");
    RequireCleared(server, ke1);
    return 0;
  }
  auto login = client.KE3(*ke2);
  if (!login) {
    Require(scenario == 2, "client refused an honest KE2");
    server.Close();
    RequireCleared(server, ke1);
    return 0;
  }
  base::Bytes ke3 = login->ke3;
  bool intact = (in.Byte() & 1) == 0;
  if (!intact) Flip(ke3, in);
  auto secret = server.Finish(ke3);
  if (scenario == 1 && intact) {
    Require(secret.has_value(), "honest KE3 refused");
    Require(secret->size() == 64 && std::ranges::equal(secret->view(), login->sessionKey.view()),
            "server and client session keys differ");
  } else {
    Require(!secret, "login finished on a changed KE1 or KE3");
  }
  RequireCleared(server, ke1);
  return 0;
}
