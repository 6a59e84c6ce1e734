#include "testkit/runtime_initialization_peer.h"

#include <sys/socket.h>

#include <cstdlib>

#include "companion/cspcarrier/tcp.h"
#include "companion/csplogin/keys.h"
#include "companion/cspwire/cbor.h"
#include "companion/cspwire/frame.h"
#include "testkit/must.h"

namespace testkit {
namespace {

struct packetRecord {
  std::string Domain;
  std::string Phase;
  base::NullableBytes Body;
  static constexpr auto CborFields() {
    return cspwire::CborRecord(cspwire::Field<&packetRecord::Domain>(1),
                               cspwire::Field<&packetRecord::Phase>(2),
                               cspwire::Field<&packetRecord::Body>(3));
  }
};

}  // namespace

InitializationLink NewInitializationLink() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  InitializationLink link;
  link.target = TESTKIT_MUST(cspcarrier::ConnFromSocket(platform::Fd(fds[0])));
  link.controller = TESTKIT_MUST(cspcarrier::ConnFromSocket(platform::Fd(fds[1])));
  base::Bytes hash(64, 0x7A);
  auto keys = TESTKIT_MUST(csplogin::Derive(base::Bytes(64, 0x5E), hash));
  link.targetChannel = TESTKIT_MUST(csplogin::NewSecureChannel(csplogin::kRoleTarget, hash, keys));
  link.controllerChannel =
      TESTKIT_MUST(csplogin::NewSecureChannel(csplogin::kRoleController, hash, keys));
  return link;
}

base::Result<RuntimeControllerPeer::Packet> RuntimeControllerPeer::Read() {
  auto frame = cspwire::ReadExpectedFrame(&conn_, cspwire::KindLoginSecure);
  if (!frame) return base::Fail(frame.error());
  auto plaintext = channel_.Open(frame->Payload);
  if (!plaintext) return base::Fail(plaintext.error());
  packetRecord record;
  if (auto err = cspwire::UnmarshalExact(plaintext->view(), record)) return base::Fail(err);
  return Packet{record.Domain, record.Phase,
                base::Bytes(record.Body.view().begin(), record.Body.view().end())};
}

base::Error RuntimeControllerPeer::Send(std::string_view phase, base::ByteView body) {
  return SendPlaintext(Encode(domain_, phase, body));
}

base::Bytes RuntimeControllerPeer::Encode(std::string_view domain, std::string_view phase,
                                          base::ByteView body, base::ByteView extraPair,
                                          base::ByteView trailing) {
  cspwire::CborWriter w;
  w.Head(5, extraPair.empty() ? 3 : 4);
  w.Uint(1);
  w.Text(domain);
  w.Uint(2);
  w.Text(phase);
  w.Uint(3);
  w.ByteString(body);
  base::Bytes out = std::move(w.bytes());
  out.insert(out.end(), extraPair.begin(), extraPair.end());
  out.insert(out.end(), trailing.begin(), trailing.end());
  return out;
}

base::Error RuntimeControllerPeer::SendPlaintext(base::ByteView plaintext) {
  auto frame = channel_.SealFrame(plaintext);
  if (!frame) return frame.error();
  return base::WriteAll(conn_, *frame);
}

base::Error RuntimeControllerPeer::SendFrame(std::uint8_t kind, base::ByteView payload) {
  return cspwire::WriteFrame(&conn_, kind, payload);
}

}  // namespace testkit
