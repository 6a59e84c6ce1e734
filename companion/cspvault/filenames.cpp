#include "companion/cspvault/filenames.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "companion/cspvault/errors.h"
#include "companion/cspvault/format.h"

namespace cspvault {
namespace {

// Compiled on first use, read-only afterwards (RE2 matching is thread-safe).
const RE2& recordFileNamePattern() {
  static const RE2 re(R"(^([0-9a-f]{64})-([1-9][0-9]*)-([0-9a-f]{64})\.vrec$)");
  return re;
}
const RE2& manifestFileNamePattern() {
  static const RE2 re(R"(^([1-9][0-9]*)-([0-9a-f]{64})\.vmanifest$)");
  return re;
}
const RE2& stageFileNamePattern() {
  static const RE2 re(R"(^\.qs-stage-[0-9a-f]{32}$)");
  return re;
}

bool ParseGeneration(re2::StringPiece digits, std::uint64_t& out) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return false;
  if (v == 0 || v > kMaxUnsigned63) return false;
  out = v;
  return true;
}

bool ParseHex32(re2::StringPiece hex, ID32& out) {
  auto bytes = base::FromHex(std::string_view(hex.data(), hex.size()));
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

base::Result<std::string> recordFileName(base::ByteView recordID, std::uint64_t generation,
                                         base::ByteView committedDigest) {
  if (recordID.size() != kIDSize || committedDigest.size() != kDigestSize || generation == 0 ||
      generation > kMaxUnsigned63)
    return base::Fail(ErrRecordFileNameInputs);
  return base::ToHex(recordID) + "-" + std::to_string(generation) + "-" +
         base::ToHex(committedDigest) + ".vrec";
}

base::Result<std::string> manifestFileName(std::uint64_t generation,
                                           base::ByteView committedDigest) {
  if (committedDigest.size() != kDigestSize || generation == 0 || generation > kMaxUnsigned63)
    return base::Fail(ErrManifestFileNameInputs);
  return std::to_string(generation) + "-" + base::ToHex(committedDigest) + ".vmanifest";
}

base::Result<RecordFileName> parseRecordFileName(std::string_view name) {
  re2::StringPiece id, generation, digest;
  RecordFileName out;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), recordFileNamePattern(), &id,
                      &generation, &digest) ||
      !ParseHex32(id, out.RecordID) || !ParseGeneration(generation, out.Generation) ||
      !ParseHex32(digest, out.CommittedDigest))
    return base::Fail(ErrMalformedRecordFileName);
  return out;
}

base::Result<ManifestFileName> parseManifestFileName(std::string_view name) {
  re2::StringPiece generation, digest;
  ManifestFileName out;
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), manifestFileNamePattern(),
                      &generation, &digest) ||
      !ParseGeneration(generation, out.Generation) || !ParseHex32(digest, out.CommittedDigest))
    return base::Fail(ErrMalformedManifestFileName);
  return out;
}

bool IsStageFileName(std::string_view name) {
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), stageFileNamePattern());
}

std::string StageFileName(base::ByteView random16) { return ".qs-stage-" + base::ToHex(random16); }

}  // namespace cspvault
