#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.h"
#include "filebridge/internal/filetransfer/service_json.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_conn.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_url.h"

namespace virtualfilepipe {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kReadChunk = 16384;

// The whole connection file, refused unless it is a regular file of this
// user that nobody else may write (checked on the open descriptor).
base::Result<std::string> ReadConnectionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::Fail(base::Error::New("open " + path + ": " + std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return base::Fail(base::Error::New("stat " + path + ": " + std::strerror(errno)));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      st.st_size > static_cast<off_t>(kMaxCallBytes))
    return base::Fail(ErrInvalidConnection);
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::New("read " + path + ": " + std::strerror(errno)));
    if (n == 0) break;
    text.append(chunk, std::size_t(n));
    if (text.size() > kMaxCallBytes) return base::Fail(ErrInvalidConnection);
  }
  return text;
}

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

// Header values may not hold line breaks or NUL (they would end the header).
bool ValidHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Result<std::string> EncodeEnvelope(std::string_view side, std::string_view method,
                                         const base::ClassicValue& args, std::uint64_t after) {
  auto sideText = base::WriteClassicJSON(base::ClassicValue::String(std::string(side)));
  auto methodText = base::WriteClassicJSON(base::ClassicValue::String(std::string(method)));
  auto argsText = base::WriteClassicJSON(args);
  for (const auto* part : {&sideText, &methodText, &argsText})
    if (!*part) return base::Fail(part->error());
  // Members in name order, as the classic writer orders them; the cursor is
  // written exactly, whatever its size.
  return "{\"after\":" + std::to_string(after) + ",\"args\":" + *argsText +
         ",\"method\":" + *methodText + ",\"side\":" + *sideText + "}";
}

}  // namespace

APIClient::APIClient(std::string endpoint, std::string host, std::string token,
                     base::Duration limit, base::ContinuousClock& clock)
    : endpoint_(std::move(endpoint)),
      hostHeader_(std::move(host)),
      token_(std::move(token)),
      limit_(limit),
      clock_(clock) {}

base::Result<std::shared_ptr<APIClient>> OpenAPI(const std::string& path, base::Duration limit,
                                                 base::ContinuousClock& clock) {
  auto text = ReadConnectionFile(path);
  if (!text) return base::Fail(text.error());
  auto object = base::ReadClassicObject(*text);
  if (!object) return base::Fail(object.error());
  auto url = filetransfer::StringMember(*object, "url");
  auto token = filetransfer::StringMember(*object, "token");
  if (!url) return base::Fail(url.error());
  if (!token) return base::Fail(token.error());
  auto parsed = ParseLoopbackURL(*url);
  if (!parsed || token->size() != kTokenBytes) return base::Fail(ErrInvalidConnection);
  std::shared_ptr<APIClient> client(
      new APIClient(*url + "/api", parsed->authority, *token, limit, clock));
  client->address_ = parsed->address;
  client->port_ = parsed->port;
  return client;
}

base::Result<base::ClassicValue> APIClient::Call(const base::Context& ctx, std::string_view side,
                                                 std::string_view method,
                                                 const base::ClassicValue& args,
                                                 std::uint64_t after) {
  if ((side != "local" && side != "remote") || method.empty()) return base::Fail(ErrInvalidCall);
  auto body = EncodeEnvelope(side, method, args, after);
  if (!body) return base::Fail(body.error());
  if (body->size() > kMaxCallBytes) return base::Fail(ErrRequestTooLarge);
  const std::string where = "POST " + endpoint_;
  if (!ValidHeaderValue(token_))
    return base::Fail(
        base::Wrap(base::Error::New("invalid header field value for Authorization"), where));

  auto [callCtx, cancel] = base::WithTimeout(ctx, limit_, clock_, ErrCallTimeLimit);
  struct CancelAtEnd {
    base::CancelFunc cancel;
    ~CancelAtEnd() { cancel(); }
  } cancelAtEnd{cancel};

  auto conn = LoopbackConn::Dial(callCtx, address_, port_);
  if (!conn) return base::Fail(base::Wrap(conn.error(), where));
  const std::string request = fmt::format(
      "POST /api HTTP/1.1\r\nHost: {}\r\nAuthorization: Bearer {}\r\nContent-Type: "
      "application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      hostHeader_, token_, body->size());
  if (base::Error err = (*conn)->WriteAll(base::AsBytes(request)))
    return base::Fail(base::Wrap(err, where));
  if (base::Error err = (*conn)->WriteAll(base::AsBytes(*body)))
    return base::Fail(base::Wrap(err, where));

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
      base::IOResult got = (*conn)->Read(base::MutableByteView(pending).subspan(old));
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
