#include "testkit/cmd/qs-fake-core/platform_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace fakecore {

PlatformConnection::~PlatformConnection() { Close(); }

void PlatformConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int PlatformPort(const std::string& endpoint) {
  constexpr std::string_view kPrefix = "tcp://127.0.0.1:";
  if (endpoint.rfind(kPrefix, 0) != 0) return 0;
  const int port = std::atoi(endpoint.c_str() + kPrefix.size());
  return port > 0 && port <= 65535 ? port : 0;
}

std::string EncodeObject(base::ClassicObject object) {
  return base::WriteClassicJSON(base::ClassicValue::Object(std::move(object))).value_or("{}");
}

bool ResultOk(const std::string& line) {
  auto answer = base::ReadClassicObject(line);
  const base::ClassicValue* ok = answer ? answer->Find("ok") : nullptr;
  return ok && ok->AsBool() && *ok->AsBool();
}

bool PlatformConnection::SendLine(const std::string& line) {
  const std::string out = line + "\n";
  std::size_t done = 0;
  while (fd_ >= 0 && done < out.size()) {
    const ssize_t n = ::send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::optional<std::string> PlatformConnection::Receive() {
  return ReceiveBy(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

std::optional<std::string> PlatformConnection::ReceiveBy(
    std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (fd_ < 0 || left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string PlatformConnection::Open(const PlatformBinding& binding) {
  const int port = PlatformPort(binding.endpoint);
  if (port == 0) return "no platform host endpoint";
  sessionID_ = binding.sessionID;
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Close();
    return "cannot connect to the platform host";
  }
  base::ClassicObject hello;
  hello.Set("version", base::ClassicValue::Number(1));
  hello.Set("type", base::ClassicValue::String("hello"));
  hello.Set("session_id", base::ClassicValue::String(binding.sessionID));
  hello.Set("token", base::ClassicValue::String(binding.token));
  hello.Set("client", base::ClassicValue::String("python-core"));
  if (!binding.workspace.empty())
    hello.Set("workspace", base::ClassicValue::String(binding.workspace));
  if (!SendLine(EncodeObject(std::move(hello))))
    return "the platform host did not answer the hello";
  const auto reply = Receive();
  if (!reply) return "the platform host did not answer the hello";
  if (!ResultOk(*reply)) return "the platform host refused the hello: " + *reply;
  return "";
}

bool PlatformConnection::Send(const std::string& requestID, const std::string& operation,
                              base::ClassicObject arguments, std::chrono::milliseconds within) {
  base::ClassicObject request;
  request.Set("version", base::ClassicValue::Number(1));
  request.Set("type", base::ClassicValue::String("request"));
  request.Set("session_id", base::ClassicValue::String(sessionID_));
  request.Set("request_id", base::ClassicValue::String(requestID));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  request.Set("deadline_unix_ms",
              base::ClassicValue::Number(static_cast<double>(now.count() + within.count())));
  request.Set("operation", base::ClassicValue::String(operation));
  request.Set("arguments", base::ClassicValue::Object(std::move(arguments)));
  return SendLine(EncodeObject(std::move(request)));
}

std::string PlatformConnection::Call(const std::string& requestID, const std::string& operation,
                                     base::ClassicObject arguments,
                                     std::chrono::milliseconds within) {
  // A second past the request's own deadline, so the host's answer at that
  // deadline (its failure text) still counts as this call's.
  const auto deadline = std::chrono::steady_clock::now() + within + std::chrono::seconds(1);
  if (!Send(requestID, operation, std::move(arguments), within))
    return "error: the platform host did not answer the request";
  for (;;) {
    auto line = ReceiveBy(deadline);
    if (!line) {
      late_.insert(requestID);
      return "error: the platform host did not answer the request";
    }
    auto answer = base::ReadClassicObject(*line);
    const base::ClassicValue* id = answer ? answer->Find("request_id") : nullptr;
    if (id != nullptr && id->AsString() != nullptr && *id->AsString() != requestID &&
        late_.erase(*id->AsString()))
      continue;
    return *line;
  }
}

}  // namespace fakecore
