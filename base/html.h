// Escaping text for HTML: the five characters that can end a text node or a
// quoted attribute value ("&", "'", "<", ">", '"') as character references,
// everything else as it is. The result is safe in element text and in an
// attribute value quoted with either quote.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string EscapeHTML(std::string_view s);

}  // namespace base
