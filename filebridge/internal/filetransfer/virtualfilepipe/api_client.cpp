#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "filebridge/internal/filetransfer/service_json.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/api_client_internal.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_conn.h"
#include "filebridge/internal/filetransfer/virtualfilepipe/loopback_url.h"

namespace virtualfilepipe {
namespace {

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

  return readCallResponse(**conn, where);
}

}  // namespace virtualfilepipe
