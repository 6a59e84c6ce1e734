// Checks shared by the card and the dialog readers. Not an interface of its
// own.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace csplocalaccess::internal {

// Valid UTF-8 of `minBytes` to `maxBytes` bytes without Latin-1 control
// characters, format characters (Cf), line or paragraph separators (Zl, Zp).
bool CardText(std::string_view text, std::size_t minBytes, std::size_t maxBytes);

// 1 to 71 680 bytes of PNG whose header gives 1 to 128 pixels each way and
// which decodes completely.
bool CardImage(base::ByteView png);

}  // namespace csplocalaccess::internal
