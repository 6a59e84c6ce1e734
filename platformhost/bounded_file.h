// A bounded read of a regular file that refuses symbolic links and a file
// that is swapped or changed while it is opened or read.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace platformhost {

inline const base::FixedError ErrBoundedFileUnavailable{"bounded regular file is unavailable"};
inline const base::FixedError ErrBoundedFileChangedOpening{
    "bounded regular file changed while opening"};
inline const base::FixedError ErrBoundedFileChangedReading{
    "bounded regular file changed while reading"};

// Reads `path` whole when it is a regular file (not a link) of minBytes to
// maxBytes. The path's link status, the open file's status and the path's
// status again must name one file (device and inode) with one size and one
// modification time (to the nanosecond), before and after the read, which
// reads at most maxBytes + 1 bytes and must yield exactly that size.
// `hook`, when set, runs after the opening checks and before the read.
// Errors: ErrBoundedFileUnavailable (first status), ErrBoundedFileChangedOpening
// (the checks after opening, the open itself included),
// ErrBoundedFileChangedReading (the read and the checks after it).
base::Result<base::Bytes> readBoundedRegularFileObserved(const std::string& path,
                                                         std::size_t minBytes, std::size_t maxBytes,
                                                         const std::function<void()>& hook = {});

}  // namespace platformhost
