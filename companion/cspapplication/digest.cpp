#include "companion/cspapplication/digest.h"

#include <string>

#include "base/ct.h"
#include "companion/cspapplication/json.h"
#include "companion/cspwire/cbor.h"

namespace cspapplication {
namespace {

struct digestInput {
  std::string Domain;
  std::string APIVersion;
  std::string Operation;
  base::NullableBytes CanonicalArguments;
  AttachmentKey AttachmentID{};
  std::uint64_t GrantVersion = 0;
  std::uint64_t DeadlineKind = 0;
  std::uint64_t DeadlineUnixMS = 0;
  static constexpr auto CborFields() {
    using cspwire::Field;
    return cspwire::CborRecord(
        Field<&digestInput::Domain>(1), Field<&digestInput::APIVersion>(2),
        Field<&digestInput::Operation>(3), Field<&digestInput::CanonicalArguments>(4),
        Field<&digestInput::AttachmentID>(5), Field<&digestInput::GrantVersion>(6),
        Field<&digestInput::DeadlineKind>(7), Field<&digestInput::DeadlineUnixMS>(8));
  }
};

}  // namespace

std::string_view String(DeadlineKind kind) {
  switch (kind) {
    case kDeadlineAcceptBy:
      return "accept_by";
    case kDeadlineExecuteBy:
      return "execute_by";
    case kDeadlineControllerWaitUntil:
      return "controller_wait_until";
  }
  return {};
}

bool validOperationName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

base::Result<base::Bytes> digestInputBytes(std::string_view operation,
                                           std::string_view canonicalArguments,
                                           const AttachmentKey& attachmentID,
                                           std::uint64_t grantVersion, Deadline deadline) {
  if (!validOperationName(operation) || base::crypto::IsAllZero(attachmentID) ||
      grantVersion == 0 || grantVersion > kMaxSafeInteger || String(deadline.Kind).empty() ||
      deadline.UnixMS == 0 || deadline.UnixMS > kMaxSafeInteger) {
    return base::Fail(ErrDigestInput);
  }
  base::Result<std::string> canonical = CanonicalizeArguments(canonicalArguments);
  if (!canonical) return base::Fail(canonical.error());
  digestInput input{
      .Domain = std::string(kOperationRequestDomain),
      .APIVersion = std::string(kAgentAPIVersion),
      .Operation = std::string(operation),
      .CanonicalArguments = base::NullableBytes(base::ToBytes(*canonical)),
      .AttachmentID = attachmentID,
      .GrantVersion = grantVersion,
      .DeadlineKind = deadline.Kind,
      .DeadlineUnixMS = deadline.UnixMS,
  };
  return cspwire::Marshal(input);
}

base::Result<base::crypto::Digest32> CanonicalRequestDigest(std::string_view operation,
                                                            std::string_view canonicalArguments,
                                                            const AttachmentKey& attachmentID,
                                                            std::uint64_t grantVersion,
                                                            Deadline deadline) {
  base::Result<base::Bytes> input =
      digestInputBytes(operation, canonicalArguments, attachmentID, grantVersion, deadline);
  if (!input) return base::Fail(input.error());
  return base::crypto::Sha256(*input);
}

}  // namespace cspapplication
