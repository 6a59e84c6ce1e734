// The packaged runtime: its manifest, the verification of the package tree and
// the programs that fill the companion's roles.
//
// The companion starts nothing packaged that it has not just verified. One
// directory holds the packaged programs and the manifest "QS_NATIVE_RUNTIME.json"
// that describes every file and link under the package's top-level roots. The
// manifest's exact bytes must hash to a digest built into the program (the
// trust anchor, productNativeManifestDigest()); every entry on disk must then
// match the manifest entry for entry, byte count for byte count and digest for
// digest. A successful verification gives a VerifiedProductNativePackage: the
// absolute paths of the programs that fill the roles. Whoever starts one of
// them first calls revalidate (or revalidateTemporaryOPAQUE), which runs the
// whole verification again, so a package changed after start-up never runs.
//
// This build is for Linux: the manifest's "platform" is "linux", role paths
// are the program names without ".exe" ("bin/qs-e2ee", "bin/qs-stream-sender",
// ...), the dual media layout is "bin/media/<arch>/<name>" with the
// architecture from uname(2) ("x86_64" is "amd64", "aarch64" is "arm64"), and
// manifest paths join the root with "/". There is no input role. Error texts
// keep their words, "Windows" included, so that callers and logs recognise
// them across builds. Letter case still decides nothing on disk, but two
// manifest paths that differ only in case are refused, as on a file system
// that ignores case.
//
// The verification follows no link at the objects it checks: the manifest
// itself, the roots and every entry are examined without following a final
// link (links among the manifest's ancestors are followed, and the package
// root is the directory of the resolved manifest). Each file is streamed
// through SHA-256 with its size taken before and after; only the manifest
// (at most 4 MiB) is held in memory, and its bytes are overwritten with zeros
// on every way out.
//
// Everything here keeps no state and is safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace nativepackage {

inline constexpr std::string_view kManifestName = "QS_NATIVE_RUNTIME.json";
inline constexpr std::string_view kManifestFormat = "quorvel-stack-native-runtime-v1";
inline constexpr std::string_view kManifestPlatform = "linux";
inline constexpr std::size_t kManifestLimit = 4194304;  // 4 MiB
inline constexpr std::int64_t kFileLimit = 536870912;   // 512 MiB
inline constexpr std::size_t kMaxRoots = 32;
inline constexpr std::size_t kMaxFiles = 16384;

// Role paths of the flat layout (manifest-relative).
inline constexpr std::string_view kE2EEPath = "bin/qs-e2ee";
inline constexpr std::string_view kConsentDialogPath = "bin/qs-consent-dialog";
inline constexpr std::string_view kStreamSenderPath = "bin/qs-stream-sender";
inline constexpr std::string_view kStreamCapturePath = "bin/qs-native-capture";
inline constexpr std::string_view kStreamEncoderPath = "bin/qs-vpx-encode";
inline constexpr std::string_view kStreamAudioPath = "bin/qs-wasapi-process-loopback";
inline constexpr std::string_view kStdioHostPath = "bin/qs-virtual-file-stdio-host";
inline constexpr std::string_view kFileBridgePath = "bin/qs-virtual-file-bridge";
inline constexpr std::string_view kDualMediaPrefix = "bin/media/";

// ---- Errors (the texts are the system's own) --------------------------------

inline const base::FixedError ErrManifestIdentity{"product native manifest identity rejected"};
inline const base::FixedError ErrManifest{"product native manifest rejected"};
inline const base::FixedError ErrManifestContent{"product native manifest content rejected"};
inline const base::FixedError ErrManifestPath{"product native manifest path rejected"};
inline const base::FixedError ErrDuplicatePath{"duplicate product native manifest path"};
inline const base::FixedError ErrCaseAmbiguousPath{"case-ambiguous product native manifest path"};
inline const base::FixedError ErrManifestRoot{"product native manifest root rejected"};
inline const base::FixedError ErrDuplicateRoot{"duplicate product native manifest root"};
inline const base::FixedError ErrRootUnavailable{"product native manifest root unavailable"};
inline const base::FixedError ErrUnlistedFile{"unlisted product native package file"};
inline const base::FixedError ErrDuplicateTraversal{"duplicate product native package traversal"};
inline const base::FixedError ErrUnavailableFile{
    "product native manifest references unavailable file"};
inline const base::FixedError ErrFileUnavailable{"product native package file unavailable"};
inline const base::FixedError ErrFileMetadata{"product native package file metadata rejected"};
inline const base::FixedError ErrFileIdentity{"product native package file identity rejected"};
inline const base::FixedError ErrSymlinkMetadata{
    "product native package symlink metadata rejected"};
inline const base::FixedError ErrSymlinkIdentity{
    "product native package symlink identity rejected"};
inline const base::FixedError ErrSymlinkEscaped{"product native package symlink escaped package"};
inline const base::FixedError ErrFileType{"product native package file type rejected"};
inline const base::FixedError ErrPythonRole{"product Python role rejected"};
inline const base::FixedError ErrCoreRole{"product Companion core role rejected"};
inline const base::FixedError ErrE2EERole{"product E2EE role rejected"};
inline const base::FixedError ErrMediaArchitectureUnavailable{
    "native Windows media architecture unavailable"};
inline const base::FixedError ErrMixedMedia{"mixed flat and dual Windows media rejected"};
inline const base::FixedError ErrDualMediaIncomplete{"dual Windows media roles incomplete"};
inline const base::FixedError ErrSenderRole{"product streaming sender role rejected"};
inline const base::FixedError ErrStreamingIncomplete{"product streaming roles incomplete"};
inline const base::FixedError ErrSender{"product streaming sender rejected"};
inline const base::FixedError ErrCapture{"product streaming capture rejected"};
inline const base::FixedError ErrEncoder{"product streaming encoder rejected"};
inline const base::FixedError ErrAudio{"product streaming audio rejected"};
inline const base::FixedError ErrConsentRole{"product consent renderer role rejected"};
inline const base::FixedError ErrConsent{"product consent renderer rejected"};
inline const base::FixedError ErrChangedBeforeStart{
    "product native package changed before process start"};
inline const base::FixedError ErrChangedBeforeOPAQUE{
    "product native package changed before OPAQUE start"};
inline const base::FixedError ErrInvalidPackagePath{"invalid product package path"};
inline const base::FixedError ErrPathEscapedRoot{"product package path escaped root"};
inline const base::FixedError ErrBoundedRegularFile{"bounded regular file required"};
inline const base::FixedError ErrBoundedRead{"bounded file read rejected"};
inline const base::FixedError ErrStableHash{"stable bounded file hash rejected"};
inline const base::FixedError ErrRealRegularFile{"real regular file required"};
inline const base::FixedError ErrArchitectureUnsupported{"native Windows architecture unsupported"};
inline const base::FixedError ErrArchitectureLookup{"native Windows architecture lookup failed"};

// ---- The verified package ---------------------------------------------------

// A plain value, copied by whoever holds it. Paths are absolute and free of
// links; an empty role path means the package has no such program.
struct VerifiedProductNativePackage {
  std::string manifestPath;  // the manifest after resolving every link on the way
  std::string sourceCommit;
  std::string expectedHash;  // the digest the manifest was verified against
  std::string productRealm;
  std::string python;
  std::string core;
  std::string e2ee;
  std::string streamSender;
  std::string streamCapture;
  std::string streamEncoder;
  std::string streamAudio;
  std::string streamInput;  // no input role on this platform: always empty
  std::string consentDialog;
  bool macOSMediaPreflight = false;

  friend bool operator==(const VerifiedProductNativePackage&,
                         const VerifiedProductNativePackage&) = default;

  struct Started {
    std::string python;
    std::string core;
  };
  // Verifies the package again with the stored manifest path and digest and
  // requires the same interpreter and core; returns the new paths.
  // Error: ErrChangedBeforeStart, whatever failed.
  base::Result<Started> revalidate() const;

  struct StartedOPAQUE {
    std::string e2ee;
    std::string python;
    std::string core;
  };
  // As revalidate, and requires the stored e2ee to be non-empty and the new
  // one to equal it. Error: ErrChangedBeforeOPAQUE, whatever failed.
  base::Result<StartedOPAQUE> revalidateTemporaryOPAQUE() const;
};

// The manifest digest this program was built with (64 lower-case hexadecimal
// characters), or empty when the build set none; an empty digest fails every
// verification with ErrManifestIdentity.
std::string_view productNativeManifestDigest();

// Verifies the package whose manifest is `manifestPath` against
// `expectedDigest`, in this order, the first failure ending it:
//   1. the digest passes validProductSHA256, else ErrManifestIdentity;
//   2. the manifest resolves with resolvedProductRegularFile, else ErrManifest;
//   3. its bytes (at most 4 MiB, read with readBoundedProductFile) hash to the
//      digest, else ErrManifestIdentity, before any content is read;
//   4. the content is one JSON object with the manifest's members only (format,
//      platform "linux", commit, trust digest, 1 to 32 roots, the realm check,
//      1 to 16384 files, "macos_media_preflight" not true), else
//      ErrManifestContent;
//   5. the tree check (every entry, root and file on disk; see the errors
//      above), its error unchanged;
//   6. the roles: interpreter, core, link-target program, the flat or dual
//      streaming layout, the dialog renderer.
// On failure nothing else is returned. Operating-system errors of opening,
// status and directory reads are passed on unchanged.
base::Result<VerifiedProductNativePackage> verifyProductNativePackage(
    std::string_view manifestPath, std::string_view expectedDigest);

// ---- Small helpers other owners use ----------------------------------------

// Exactly 64 lower-case hexadecimal characters, not all "0".
bool validProductSHA256(std::string_view text);
// Exactly 40 lower-case hexadecimal characters.
bool validProductCommit(std::string_view text);
// Lower-case hexadecimal SHA-256 of `data`.
std::string productSHA256(base::ByteView data);

// The path rules for manifest paths and roots, and for symlink targets.
bool validProductRelativePath(std::string_view path);
bool validProductRelativeTarget(std::string_view target);

// `relative` (which must pass the path rules, else ErrInvalidPackagePath)
// joined to `root` with "/"; the result must stay inside `root`, else
// ErrPathEscapedRoot.
base::Result<std::string> productManifestPath(std::string_view root, std::string_view relative);

// Opens `path` without following a final link, requires a regular file of 0
// to `limit` bytes (else ErrBoundedRegularFile) and reads it; the count read
// must equal the size taken first (else the bytes are wiped and
// ErrBoundedRead). Open and status errors are returned as they are.
base::Result<base::SecretBytes> readBoundedProductFile(std::string_view path, std::size_t limit);

struct FileHash {
  std::string sha256;  // lower-case hexadecimal
  std::uint64_t bytes = 0;
};
// As readBoundedProductFile, but streams the content into SHA-256; succeeds
// only when the read had no error, a second status of the open file equals
// the first size, and the count hashed equals it (else ErrStableHash).
base::Result<FileHash> hashBoundedProductFile(std::string_view path, std::uint64_t limit);

// The absolute, link-free path of `path`, which must itself be a regular file
// and not a link, and must resolve to one; else ErrRealRegularFile (a failure
// to make the path absolute is returned as it is).
base::Result<std::string> resolvedProductRegularFile(std::string_view path);

// "amd64" or "arm64" for the machine that runs this process (uname(2)).
// Errors: ErrArchitectureUnsupported, ErrArchitectureLookup.
base::Result<std::string> productNativeMediaArchitecture();

// One listed entry as the role rules see it.
struct ListedEntry {
  std::string path;
  bool file = false;  // "type" is "file"
  bool executable = false;
};

// The streaming roles and required files of a package (manifest-relative).
struct StreamingRoles {
  std::string sender, capture, encoder, audio;
  std::vector<std::string> required;  // six paths
};

// The streaming layout of `entries` (flat, or dual when any path begins with
// "bin/media/"; then `architecture` picks the roles, and must be "amd64" or
// "arm64", else ErrMediaArchitectureUnavailable). Errors: ErrMixedMedia when a
// flat required path is listed beside a dual one, ErrDualMediaIncomplete when
// one of the twelve dual programs (six for each architecture) is not an
// executable file entry.
base::Result<StreamingRoles> productManifestStreamingRoles(std::span<const ListedEntry> entries,
                                                           std::string_view architecture);

}  // namespace nativepackage
