// The instance record as a reader that does not hold the lock reads it.
// Properties: only 32 to 4096 bytes can be accepted; an accepted record has
// the fixed format, a valid artifact set and token, a positive pid and a
// loopback endpoint; encoding it gives bytes that read back to the same
// record.
#include <cstddef>
#include <cstdint>

#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "fuzz/support/input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzzsupport::Text(base::ByteView(data, size));
  auto record = instancelease::parseCanonicalInstanceRecord(text);
  if (!record) return 0;
  if (size < 32 || size > instancelease::kInstanceRecordLimit) fuzzsupport::Fail("size bound");
  if (record->format != instancelease::kInstanceRecordFormat ||
      !instancelease::validCanonicalArtifactSet(record->artifactSet) ||
      !instancelease::validCanonicalToken(record->token) || record->pid <= 0 ||
      !instancelease::loopbackEndpoint(record->endpoint)) {
    fuzzsupport::Fail("accepted record checks");
  }
  auto encoded = instancelease::encodeCanonicalInstanceRecord(*record);
  if (!encoded) return 0;  // an endpoint text too long for a record of its own
  auto back = instancelease::parseCanonicalInstanceRecord(*encoded);
  if (!back || back->token != record->token || back->endpoint != record->endpoint ||
      back->pid != record->pid || back->artifactSet != record->artifactSet) {
    fuzzsupport::Fail("round trip");
  }
  return 0;
}
