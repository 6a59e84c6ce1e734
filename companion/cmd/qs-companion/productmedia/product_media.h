// Package productmedia: the product's media signalling handler.
//
// productMediaSignalHandler builds the media signalling target from the
// verified packaged runtime: the stream sender qs-stream-sender as worker
// program, the screen capture helper qs-native-capture handed to it, the
// companion's environment without its "QS_" variables. The handler narrows
// requests to what this product serves and adds the protected roots to a file
// stream's roots; before every start and credential renewal the package is
// verified again, so a package changed after start-up starts nothing.
//
// Linux decisions:
//   - There are no drive letters, so no drive list is taken: a file stream's
//     roots get "usePOSIXRoot" with "protectedRoots" set to the given
//     protected roots followed by the roots' "source" and "receive", which
//     MediaFileRoots::Valid accepts.
//   - Only the captures "native-auto" and "native-dxgi" are served, and the
//     worker always gets "native-dxgi": the controller and the stream sender
//     are outside programs that agree on these words; a Linux sender reads it
//     as this host's desktop capture.
//
// Stateless functions; the handler is safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/cspapplication/media.h"
#include "companion/cspapplication/server.h"

namespace productmedia {

// The entries of `environment` ("NAME=value") whose name, in upper case, does
// not begin with "QS_" (names shorter than three characters stay), in order,
// then "QS_STREAM_COMPUTE_COLOR=1".
std::vector<std::string> productMediaEnvironment(std::span<const std::string> environment);

// True when ctx is live, the kind is "video" or "files", a "start" asks for
// capture "native-auto" or "native-dxgi", and a "start" of kind "files"
// finds valid file roots in ctx.
bool productMediaRequestAllowed(const base::Context& ctx,
                                const cspapplication::MediaSignalRequest& request);

// A child of ctx whose file roots are ctx's with "usePOSIXRoot" set and
// "protectedRoots" replaced by `protectedRoots`, the source and the receive
// root. ErrMediaSignaling when ctx has ended or carries no valid roots, no
// protected root is given, or the result is not Valid.
base::Result<base::Context> productMediaDriveContext(const base::Context& ctx,
                                                     std::span<const std::string> protectedRoots);

// The handler over a Target for `verified`; an empty function when the
// package lacks the stream sender, capture, encoder or audio role. Every
// product host passes one protected root (its run directory).
cspapplication::MediaSignalHandler productMediaSignalHandler(
    std::vector<std::string> protectedRoots,
    const nativepackage::VerifiedProductNativePackage& verified);

}  // namespace productmedia
