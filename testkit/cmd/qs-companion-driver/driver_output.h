// The driver's output: whole lines on standard output, one writer at a time.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace qsdriver {

// `text` on one line: printable ASCII but the backslash kept, everything
// else as \xHH, so no text can forge or split a line.
std::string Escaped(std::string_view text);

// `line` and a line feed, flushed; safe from any thread.
void Print(const std::string& line);

// Prints "error WHAT: TEXT" and returns exit status 1.
int Fail(std::string_view what, const base::Error& err);

// Lower-case hexadecimal.
std::string Hex(base::ByteView bytes);

}  // namespace qsdriver
