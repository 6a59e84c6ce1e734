// Binding: the file service's current remote offer turned into the entries
// the bridge offers to the helper.
//
// BindOffer reads the offer and each item's manifest in pages of 16, checks
// the manifest strictly (root first, clean relative paths, sizes, at most
// 1000 entries over all items), verifies each item's fingerprint, plans the
// Windows destination names (handing them to the service's name review when
// a name needs a decision), and looks at the offer a second time so that a
// binding never describes an offer replaced while it was read. It keeps no
// state between calls and runs on its caller's task; the caller's context
// carries the overall limit.
//
//   auto bindings = virtualfilepipe::BindOffer(ctx, api);
//   std::vector<Description> entries;
//   for (auto& b : *bindings) entries.push_back(b.Description);
//   auto offer = virtualfilepipe::EncodeOffer(entries);
//
// The names follow the Windows rules (see filetransfer/names.h for why they
// are kept on Linux too).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "filebridge/internal/filetransfer/rfc3339.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/frame.h"

namespace virtualfilepipe {

inline constexpr int kManifestPageLimit = 16;
inline constexpr std::size_t kMaxBindings = 1000;
inline constexpr std::size_t kMaxShellPath = 259;  // code points of a destination path

inline const base::FixedError ErrNoOffer{"no remote file offer is active"};
inline const base::FixedError ErrInvalidPage{"invalid remote file manifest page"};
inline const base::FixedError ErrNoRoot{"remote file manifest does not start with its root"};
inline const base::FixedError ErrDuplicateRoot{"duplicate root in remote file manifest"};
inline const base::FixedError ErrInvalidRoot{"invalid root in remote file manifest"};
inline const base::FixedError ErrInvalidRelativePath{
    "invalid relative path in remote file manifest"};
inline const base::FixedError ErrInvalidComponent{"invalid remote file path component"};
inline const base::FixedError ErrNegativeSize{"negative file size in remote manifest"};
inline const base::FixedError ErrTooManyEntries{
    "Windows-OLE-Angebot enthält mehr als 1000 Einträge"};
inline const base::FixedError ErrManifestDiffers{"remote file manifest differs from copied offer"};
inline const base::FixedError ErrReviewCount{"Windows name review returned wrong entry count"};
inline const base::FixedError ErrReviewChanged{"Windows name review changed during validation"};
// The identities of "Windows-Zielpfad %q überschreitet die Shell-Grenze" and
// "Windows-Zielnamen kollidieren: %q".
inline const base::FixedError ErrShellPathTooLong{
    "Windows-Zielpfad überschreitet die Shell-Grenze"};
inline const base::FixedError ErrDestinationCollision{"Windows-Zielnamen kollidieren"};
inline const base::FixedError ErrAllSkipped{"alle Windows-Zielnamen wurden übersprungen"};
inline const base::FixedError ErrOfferChanged{
    "remote file offer changed while its metadata was read"};

// One offered entry that was not skipped.
struct Binding {
  virtualfilepipe::Description Description;  // Name: the destination, backslash-joined
  std::string OfferID;                       // the item's id
  std::string TopName;                       // the item's name
  std::string Relative;                      // the manifest path ("." for the item itself)
  // Per item, shared by its bindings: manifest path -> last component of its
  // destination, for every entry of the item that is not skipped.
  std::shared_ptr<const std::map<std::string, std::string>> ApprovedNames;
  // Per item: the manifest paths the name review skipped.
  std::shared_ptr<const std::vector<std::string>> SkippedPaths;
  // The fingerprint of the item's manifest without the skipped entries; empty
  // when nothing of the item was skipped.
  std::string ExpectedManifestSHA256;
};

// Errors, each ending the binding (no partial list): ErrNoOffer; the calls'
// and decoders' failures; ErrInvalidPage, ErrNoRoot, ErrDuplicateRoot,
// ErrInvalidRoot, ErrInvalidRelativePath, ErrInvalidComponent,
// ErrNegativeSize, ErrTooManyEntries, ErrManifestDiffers; the plan's failures
// other than a needed decision; the review's failures, ErrReviewCount,
// "Windows name review returned invalid path: %w", ErrReviewChanged;
// ErrShellPathTooLong, ErrDestinationCollision, ErrAllSkipped,
// ErrOfferChanged. `clock` times the review's polls.
base::Result<std::vector<Binding>> BindOffer(
    const base::Context& ctx, API& api,
    base::ContinuousClock& clock = base::SystemContinuousClock());

// A Windows file time: 100-ns intervals since 1601-01-01 00:00 UTC, rounded
// down; 0 for an unset time, one before 1601 or one more than
// 910,000,000,000 seconds after the Unix epoch.
std::uint64_t toFiletime(const filetransfer::Time& t);

}  // namespace virtualfilepipe
