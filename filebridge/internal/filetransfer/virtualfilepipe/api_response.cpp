// The file API's response to one call: the HTTP response read and parsed
// from the connection, its status judged and its envelope unpacked.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <unicode/uchar.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/service_json.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api_client_internal.h"

namespace virtualfilepipe {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadChunk = 16384;

// White space (Unicode's) removed at both ends; an invalid byte is no space.
std::string TrimSpace(std::string_view s) {
  std::size_t begin = s.size(), end = 0, pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    char32_t c = 0;
    const bool decoded = base::DecodeUTF8(s, pos, c);
    if (!decoded) ++pos;
    if (!decoded || !u_isUWhiteSpace(static_cast<UChar32>(c))) {
      begin = std::min(begin, start);
      end = pos;
    }
  }
  return begin >= end ? std::string() : std::string(s.substr(begin, end - begin));
}

}  // namespace

base::Result<base::ClassicValue> readCallResponse(LoopbackConn& conn, const std::string& where) {
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxCallBytes);
  parser.eager(false);
  base::Bytes pending;
  bool ended = false;
  bool headOnly = true;
  // Feeds the parser until the head (then, once eager, the whole message) is
  // read. Returns the read failure; the parser's failure goes to `ec`.
  auto feed = [&](boost::beast::error_code& ec) -> base::Error {
    for (;;) {
      if (headOnly ? parser.is_header_done() : parser.is_done()) return base::Error();
      if (!pending.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
        if (ec == http::error::need_more) ec = {};
        if (ec) return base::Error();
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(used));
        if (used > 0) continue;
      }
      if (ended) {
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return base::ErrUnexpectedEOF;
        return base::Error();
      }
      const std::size_t old = pending.size();
      pending.resize(old + kReadChunk);
      base::IOResult got = conn.Read(base::MutableByteView(pending).subspan(old));
      pending.resize(old + std::size_t(std::max<std::int64_t>(got.n, 0)));
      if (got.err) {
        if (!base::Is(got.err, base::ErrEOF)) return got.err;
        ended = true;
      }
    }
  };

  boost::beast::error_code ec;
  if (base::Error err = feed(ec)) return base::Fail(base::Wrap(err, where));
  // A declared length above the limit is seen with the head: the status still
  // decides first.
  const bool tooLong = ec == http::error::body_limit;
  if (ec && !tooLong)
    return base::Fail(
        base::Wrap(base::Error::New("malformed HTTP response: " + ec.message()), where));
  const unsigned status = parser.get().result_int();
  if (status >= 300 && status < 400) return base::Fail(base::Wrap(ErrRedirectRefused, where));
  if (status != 200)
    return base::Fail(
        base::Error::Hiding(fmt::format("file API returned HTTP {}", status), ErrHTTPStatus));

  if (tooLong) return base::Fail(ErrResponseTooLarge);
  headOnly = false;
  parser.eager(true);
  base::Error bodyErr = feed(ec);
  if (bodyErr &&
      (base::Is(bodyErr, base::ErrCanceled) || base::Is(bodyErr, base::ErrDeadlineExceeded) ||
       base::Is(bodyErr, ErrCallTimeLimit)))
    return base::Fail(base::Wrap(bodyErr, where));
  if (bodyErr || ec) return base::Fail(ErrResponseTooLarge);

  auto envelope = base::ReadClassicObject(parser.get().body());
  if (!envelope) return base::Fail(envelope.error());
  auto error = filetransfer::StringMember(*envelope, "error");
  if (!error) return base::Fail(error.error());
  if (!error->empty()) return base::Fail(base::Error::New(TrimSpace(*error)));
  const base::ClassicValue* result = envelope->Find("result", base::ClassicMatch::kIgnoreCase);
  return result == nullptr ? base::ClassicValue() : *result;
}

}  // namespace virtualfilepipe
