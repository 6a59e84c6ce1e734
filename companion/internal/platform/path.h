// Path texts: absolute, cleaned forms and their elements.
//
// Cleaning is lexical, as joining a path onto the working directory and then
// removing "." elements, ".." elements with the element before them, and doubled
// separators. It never consults the file system: the cleaned form is what the
// openers in files.h open, so a ".." never climbs out of a link's target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace platform {

// The cleaned form of an absolute path ("/" for the root). A relative input is
// cleaned as if it were absolute.
std::string CleanPath(std::string_view path);

// The absolute cleaned form of `path`, relative paths taken from the working
// directory. Errors: ErrPathNotAbsolutable for an empty path or one holding a
// zero byte; the getcwd failure.
base::Result<std::string> AbsoluteClean(std::string_view path);

inline const base::FixedError ErrPathNotAbsolutable{"path cannot be made absolute"};

// The elements of a cleaned absolute path, in order; empty for "/".
std::vector<std::string> PathElements(std::string_view cleanAbsolute);

// The last element of a path as written (trailing separators ignored), before any
// cleaning: "/a/b/.." gives "..", "/a/b/" gives "b".
std::string_view LastWrittenElement(std::string_view path);

// The parent of a cleaned absolute path ("/" for "/x" and for "/").
std::string ParentPath(std::string_view cleanAbsolute);

// The last element of a cleaned absolute path ("" for "/").
std::string_view BaseName(std::string_view cleanAbsolute);

// `directory` joined with one element.
std::string JoinPath(std::string_view directory, std::string_view element);

}  // namespace platform
