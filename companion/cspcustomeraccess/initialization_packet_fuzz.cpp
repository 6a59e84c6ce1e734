// Initialization packets from outside input, as the target reads them once a
// record has opened. The first byte picks the expected domain and phase:
//   0  registered "active_lease"      (body limit 4096)
//   1  installation "target_commit"   (16384)
//   2  installation "active_lease"    (4096)
//   3  installation "active_ack"      (32)
// Properties: every refusal is ErrProofRejected; an accepted body is within
// its limit and encodes back to exactly the input.
//
// Run with -max_len=16500: the largest packet carries a 16384-byte body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion/cspcustomeraccess/customer_access.h"
#include "companion/cspcustomeraccess/initialization.h"
#include "fuzz/support/input.h"
#include "fuzz/support/seeds.h"

namespace {

using namespace cspcustomeraccess;
using fuzzsupport::Require;

struct Expected {
  std::string_view domain, phase;
  std::size_t limit;
};

constexpr Expected kExpected[] = {
    {kInitializationDomain, kPhaseActiveLease, kMaxInitializationBody},
    {kInstallationInitializationDomain, kPhaseTargetCommit, 16384},
    {kInstallationInitializationDomain, kPhaseActiveLease, kMaxInitializationBody},
    {kInstallationInitializationDomain, kPhaseActiveAck, 32},
};

// Each packet with its body at the limit and one byte past it; each seed is
// checked to be what its name says.
void WriteSeeds(fuzzsupport::Seeds& seeds) {
  const char* names[] = {"registered-lease", "installation-commit", "installation-lease",
                         "installation-ack"};
  for (std::uint8_t i = 0; i < 4; ++i) {
    const Expected& e = kExpected[i];
    for (std::size_t size : {e.limit, e.limit + 1}) {
      base::Bytes body(size, 'b');
      auto packet = encodeInitializationPacket(e.domain, e.phase, body);
      Require(packet && bool(decodeInitializationPacket(*packet, e.domain, e.phase, e.limit)) ==
                            (size == e.limit),
              names[i]);
      seeds.Add(std::string(names[i]) + (size == e.limit ? "" : "-past-limit"), i, *packet);
    }
  }
}

}  // namespace

QS_FUZZ_SEED_WRITER(WriteSeeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzsupport::Input in(data, size);
  const Expected& e = kExpected[in.Byte() % 4];
  const base::ByteView rest = in.Rest();
  auto body = decodeInitializationPacket(rest, e.domain, e.phase, e.limit);
  if (!body) {
    Require(base::Is(body.error(), ErrProofRejected), "refusal is another error");
    return 0;
  }
  Require(!body->empty() && body->size() <= e.limit, "accepted body outside its limit");
  auto again = encodeInitializationPacket(e.domain, e.phase, body->view());
  Require(again && base::Bytes(rest.begin(), rest.end()) == *again,
          "accepted packet does not encode back to its input");
  return 0;
}
