// The arguments of the four transfer operations and the JSON of their results.
//
// Arguments are read from the call's raw JSON object. Only the members an
// operation uses are read; every other member is ignored. Member names match
// without regard to ASCII letter case, and when two members reach the same
// name the later one wins: agents write these names in several spellings,
// and every digest an upload names is checked again against the bytes, so
// the leniency cannot smuggle in a value that is not verified. A JSON null
// leaves a member as it was; an absent member stays empty or zero.
//
// The text itself must be bounded I-JSON (cspapplication::parseJSON): members
// whose names are equal byte for byte are refused there, as they are by the
// canonicalisation every call passes before it reaches an interceptor.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "companion/cspbulk/messages.h"

namespace cspbulkapi {

// Which members an operation reads.
enum class ArgumentSet {
  kUpload,     // path, transfer_ref, size, sha256
  kDownload,   // path, transfer_ref
  kReference,  // transfer_ref
};

struct TransferArguments {
  std::string Path;
  std::string TransferRef;
  std::uint64_t Size = 0;
  std::string SHA256;
};

// Unreadable arguments: not a bounded JSON object, or a member read with the
// wrong type ("size" must be a non-negative integer without fraction or
// exponent that fits 64 bits; the others strings).
inline const base::FixedError ErrArgumentsUnreadable{"bulk transfer arguments unreadable"};

base::Result<TransferArguments> ReadTransferArguments(std::string_view json, ArgumentSet set);

// The JSON object of a successful result, members in ascending order of their
// names, with the application writer's escapes.
std::string WriteUploadResult(const cspbulk::Manifest& manifest, std::string_view path);
std::string WriteDownloadResult(const cspbulk::Manifest& manifest, std::string_view path);
std::string WriteStatusResult(const cspbulk::Progress& progress);
std::string WriteCancelResult(std::string_view transferRef);

}  // namespace cspbulkapi
