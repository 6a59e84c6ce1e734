// Internal to the fake relay: blocking I/O on one accepted carrier that logs
// both directions, and the pump between registered carriers.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "testkit/fake_relay.h"
#include "testkit/fake_relay_carrier.h"

namespace testkit::fake_relay {

// Blocking I/O on one accepted socket, logging both directions.
struct Wire {
  fake_relay::Carrier& carrier;
  FakeRelaySession& log;

  bool readExact(base::MutableByteView out) {
    std::size_t done = 0;
    while (done < out.size()) {
      long n = carrier.Read(out.data() + done, out.size() - done);
      if (n <= 0) return false;
      log.received.insert(log.received.end(), out.data() + done, out.data() + done + n);
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool readLine(std::string& line, std::size_t max) {
    std::uint8_t b = 0;
    while (line.size() < max) {
      if (!readExact(base::MutableByteView(&b, 1))) return false;
      line.push_back(char(b));
      if (b == '\n') return true;
    }
    return false;
  }
  bool readLength(std::uint32_t& n) {
    std::uint8_t h[4];
    if (!readExact(h)) return false;
    n = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) | (std::uint32_t(h[2]) << 8) |
        h[3];
    return true;
  }
  bool write(base::ByteView data) {
    log.sent.insert(log.sent.end(), data.begin(), data.end());
    return carrier.Write(data);
  }
};

// Carries bytes between two registered carriers (or back to one) until
// either side ends; one task for both directions. With `closeNormally`, a
// side that ends (its close or its end of stream) has the other side's
// WebSocket closed with status 1000 before both connections are shut.
void Pump(Carrier& a, Carrier& b, bool closeNormally = false);

}  // namespace testkit::fake_relay
