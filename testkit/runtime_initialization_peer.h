// The controller's side of the customer runtime initialization exchange, for
// tests of the companion's side: both ends of a committed login secure
// channel over a socket pair of real connections, and a controller that
// reads and writes initialization packets, well-formed or not.
//
//   auto link = NewInitializationLink();
//   RuntimeControllerPeer controller(*link.controller, *link.controllerChannel, domain);
//   auto commit = controller.Read();                 // {domain, phase, body}
//   controller.Send("active_lease", lease);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/csplogin/secure_channel.h"

namespace testkit {

struct InitializationLink {
  std::unique_ptr<cspcarrier::Conn> target;
  std::unique_ptr<cspcarrier::Conn> controller;
  std::unique_ptr<csplogin::SecureChannel> targetChannel;      // role target
  std::unique_ptr<csplogin::SecureChannel> controllerChannel;  // role controller
};

// A fresh socket pair and a matching pair of secure channel ends.
InitializationLink NewInitializationLink();

class RuntimeControllerPeer {
 public:
  RuntimeControllerPeer(cspcarrier::Conn& conn, csplogin::SecureChannel& channel,
                        std::string domain)
      : conn_(conn), channel_(channel), domain_(std::move(domain)) {}

  struct Packet {
    std::string Domain;
    std::string Phase;
    base::Bytes Body;
  };

  // Reads one frame 0x36, opens it and decodes the packet exactly.
  base::Result<Packet> Read();
  // A packet with this peer's domain.
  base::Error Send(std::string_view phase, base::ByteView body);
  // {1: domain, 2: phase, 3: body}, encoded here; with `extraPair` (the
  // encoded key and value of one more pair) the map has four pairs, and
  // `trailing` follows the map.
  static base::Bytes Encode(std::string_view domain, std::string_view phase, base::ByteView body,
                            base::ByteView extraPair = {}, base::ByteView trailing = {});
  // Seals `plaintext` as the next record and writes it as a frame 0x36.
  base::Error SendPlaintext(base::ByteView plaintext);
  // Writes a frame of `kind` with `payload` as it is (no sealing).
  base::Error SendFrame(std::uint8_t kind, base::ByteView payload);

 private:
  cspcarrier::Conn& conn_;
  csplogin::SecureChannel& channel_;
  std::string domain_;
};

}  // namespace testkit
