// Reading HTTP/1.1 response heads over our own connections, with Beast's
// parser doing the parsing. Only what the carriers need: the status, the
// header fields as received, the declared framing, and the bytes that came
// after the head (the start of a body, or of a WebSocket's frames).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/io.h"

namespace cspcarrier {

// The response head was malformed or larger than its limit.
inline const base::FixedError ErrHTTPResponse{"malformed HTTP response"};

struct HTTPResponseHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, names as sent
  std::optional<std::uint64_t> contentLength;               // none when not declared
  bool chunked = false;
  base::Bytes rest;  // bytes read past the head

  // Every value of the field `name` (compared without case), in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Whether a field `name` occurs at all.
  bool Has(std::string_view name) const { return !Values(name).empty(); }
};

// Reads one response head from `r`, in reads of at most 4096 bytes, refusing
// a head longer than `headLimit` bytes. Errors: ErrHTTPResponse; the end of
// the stream before the head is complete is base::ErrUnexpectedEOF; a read
// error unchanged.
base::Result<HTTPResponseHead> ReadHTTPResponseHead(base::Reader& r, std::size_t headLimit);

// True when the comma-separated list in any value holds `token` (ASCII case
// ignored), as Connection and Upgrade are read.
bool HeaderHasToken(const std::vector<std::string_view>& values, std::string_view token);

}  // namespace cspcarrier
