#include "platformhost/protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "base/ct.h"
#include "base/io.h"
#include "base/timer.h"
#include "base/worker_pool.h"
#include "platformhost/paths.h"

namespace platformhost {
namespace {

// Captures never overlap, across connections too.
std::mutex& CaptureLock() {
  static std::mutex mu;
  return mu;
}

const char* const kOperations[] = {"screen.capture", "screen.ocr", "secure_channel.confirm",
                                   "input.type_text", "input.press_key"};

base::ClassicValue Str(std::string s) { return base::ClassicValue::String(std::move(s)); }

// "version" 1 once its fraction is dropped.
bool VersionOne(const base::ClassicObject& m) {
  const auto* v = m.Find("version");
  return v != nullptr && v->AsNumber() != nullptr && std::trunc(*v->AsNumber()) == 1;
}

bool StringIs(const base::ClassicObject& m, std::string_view name, std::string_view want) {
  const auto* v = m.Find(name);
  return v != nullptr && v->AsString() != nullptr && *v->AsString() == want;
}

bool TokenIs(const base::ClassicObject& m, std::string_view want) {
  const auto* v = m.Find("token");
  return v != nullptr && v->AsString() != nullptr &&
         base::crypto::ConstantTimeEqual(base::AsBytes(*v->AsString()), base::AsBytes(want));
}

bool HelloValid(const base::ClassicObject& hello, const ServeConfig& config) {
  bool ok = VersionOne(hello);
  ok &= StringIs(hello, "type", "hello");
  ok &= StringIs(hello, "session_id", config.sessionID);
  ok &= TokenIs(hello, config.token);
  ok &= StringIs(hello, "client", "python-core");
  return ok;
}

base::ClassicObject HelloReply() {
  base::ClassicObject m;
  m.Set("version", base::ClassicValue::Number(1));
  m.Set("type", Str("hello"));
  m.Set("ok", base::ClassicValue::Bool(true));
  m.Set("platform", Str("windows"));
  m.Set("host_version", Str("0.1.0"));
  base::ClassicArray caps;
  for (const char* c : {"screen.capture", "screen.ocr", "secure_channel.confirm", "input.type_text",
                        "input.press_key"})
    caps.push_back(Str(c));
  m.Set("capabilities", base::ClassicValue::Array(std::move(caps)));
  return m;
}

OperationResult Run(const std::string& operation, const base::ClassicObject& arguments,
                    const std::string& workspace, base::WallTime deadline,
                    PlatformHandlers& handlers) {
  if (operation == "screen.capture") {
    std::lock_guard lock(CaptureLock());
    return handlers.captureScreen(arguments, workspace);
  }
  if (operation == "screen.ocr") return handlers.recognizeScreen(arguments, workspace);
  if (operation == "secure_channel.confirm")
    return handlers.confirmSecureChannel(arguments, deadline);
  return handlers.performPlatformInput(operation, arguments, deadline);
}

}  // namespace

// ---- connection ----

void PlatformConnection::Cut() {
  std::lock_guard lock(mu_);
  if (!closed_) ::shutdown(fd_, SHUT_RDWR);
}

void PlatformConnection::Close() {
  std::lock_guard lock(mu_);
  if (!closed_) ::close(fd_);
  closed_ = true;
}

base::IOResult DescriptorReader::Read(base::MutableByteView buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, SystemError("read", "platform connection", errno)};
    if (n == 0 && !buf.empty()) return {0, base::ErrEOF};
    return {n, {}};
  }
}

base::Result<std::string> LineReader::ReadLine() {
  std::size_t scanned = 0;
  bool discarding = false;
  int idle = 0;
  std::uint8_t chunk[4096];
  for (;;) {
    if (!discarding) {
      auto nl = buffer_.find('\n', scanned);
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (nl + 1 < kMinLineBytes) return base::Fail(ErrMessageSize);
        return line;
      }
      scanned = buffer_.size();
      if (buffer_.size() >= kMaxLineBytes) {
        // Too long: read to its end, then refuse it.
        buffer_.clear();
        discarding = true;
      }
    }
    base::IOResult r;
    if (discarding) {
      r = reader_.Read(base::MutableByteView(chunk, sizeof chunk));
    } else {
      std::size_t old = buffer_.size();
      buffer_.resize(kMaxLineBytes);
      r = reader_.Read(base::MutableByteView(reinterpret_cast<std::uint8_t*>(buffer_.data()) + old,
                                             kMaxLineBytes - old));
      std::size_t got =
          r.n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(r.n), kMaxLineBytes - old) : 0;
      buffer_.resize(old + got);
    }
    if (r.n <= 0) {
      if (r.err) return base::Fail(r.err);
      if (++idle > 100) return base::Fail(base::ErrNoProgress);
      continue;
    }
    idle = 0;
    if (discarding) {
      std::size_t got = std::min<std::size_t>(static_cast<std::size_t>(r.n), sizeof chunk);
      auto* end = chunk + got;
      auto* nl = std::find(chunk, end, '\n');
      if (nl != end) {
        buffer_.assign(reinterpret_cast<const char*>(nl + 1), reinterpret_cast<const char*>(end));
        return base::Fail(ErrMessageSize);
      }
    }
    if (r.err) return base::Fail(r.err);
  }
}

base::Result<base::ClassicObject> readJSON(LineReader& reader) {
  auto line = reader.ReadLine();
  if (!line) return base::Fail(line.error());
  return base::ReadClassicObject(*line);
}

base::Error sendJSON(int fd, const base::ClassicObject& message) {
  auto text = base::WriteClassicJSON(message);
  if (!text) return text.error();
  if (text->size() + 1 > kMaxLineBytes) return ErrResponseTooLarge;
  text->push_back('\n');
  std::size_t done = 0;
  while (done < text->size()) {
    ssize_t n = ::send(fd, text->data() + done, text->size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("write", "platform connection", errno);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Error sendFailure(int fd, std::string_view type, std::string_view requestID,
                        const protocolError& failure) {
  base::ClassicObject error;
  error.Set("code", Str(failure.code));
  error.Set("message", Str(failure.message));
  error.Set("retryable", base::ClassicValue::Bool(failure.retryable));
  base::ClassicObject m;
  m.Set("version", base::ClassicValue::Number(1));
  m.Set("type", Str(std::string(type)));
  if (!requestID.empty()) m.Set("request_id", Str(std::string(requestID)));
  m.Set("ok", base::ClassicValue::Bool(false));
  m.Set("error", base::ClassicValue::Object(std::move(error)));
  return sendJSON(fd, m);
}

base::Result<std::string> platformWorkspace(const std::string& helloWorkspace,
                                            const std::string& sessionWorkspace,
                                            const std::string& descriptorDirectory) {
  const std::string& wanted = helloWorkspace.empty() ? sessionWorkspace : helloWorkspace;
  if (wanted.empty() || wanted.front() != '/') return base::Fail(ErrWorkspaceRejected);
  auto resolved = ResolvePath(wanted);
  if (!resolved) return base::Fail(ErrWorkspaceRejected);
  struct stat st{};
  if (::lstat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail(ErrWorkspaceRejected);
  if (auto session = ResolvePath(sessionWorkspace); session && *session == *resolved)
    return *resolved;
  if (auto dir = ResolvePath(descriptorDirectory)) {
    std::string rel = RelativePath(JoinPath(*dir, "mobile-product"), *resolved);
    if (rel != "." && StaysInside(rel)) return *resolved;
  }
  return base::Fail(ErrWorkspaceRejected);
}

base::Error servePlatformClient(const std::shared_ptr<PlatformConnection>& connection,
                                const ServeConfig& config, PlatformHandlers& handlers,
                                const std::function<void()>& beforeClose) {
  struct Closer {
    const std::shared_ptr<PlatformConnection>& c;
    const std::function<void()>& before;
    ~Closer() {
      if (before) before();
      c->Close();
    }
  } closer{connection, beforeClose};
  const int fd = connection->fd();

  // The hello's time limit, on the shared timers; the cut itself is left to
  // the workers so the timer thread never takes the connection's lock.
  std::weak_ptr<PlatformConnection> weak = connection;
  base::Timer helloTimer = base::SharedTimers().After(config.helloLimit, [weak] {
    base::SharedWorkers().Post([weak] {
      if (auto c = weak.lock()) c->Cut();
    });
  });
  struct TimerStop {
    base::Timer& t;
    ~TimerStop() { t.Stop(); }
  } timerStop{helloTimer};

  DescriptorReader stream(fd);
  LineReader reader(stream);
  auto hello = readJSON(reader);
  if (!hello) return hello.error();
  protocolError unauthorized{"PLATFORM_UNAUTHORIZED", "", false};
  if (!HelloValid(*hello, config)) {
    unauthorized.message = ErrHelloRejected.Message();
    sendFailure(fd, "hello", "", unauthorized);
    return ErrHelloRejected;
  }
  const auto* helloWorkspace = hello->Find("workspace");
  auto workspace =
      platformWorkspace(helloWorkspace != nullptr ? helloWorkspace->StringOr() : std::string(),
                        config.sessionWorkspace, config.descriptorDirectory);
  if (!workspace) {
    unauthorized.message = ErrWorkspaceRejected.Message();
    sendFailure(fd, "hello", "", unauthorized);
    return ErrWorkspaceRejected;
  }
  if (base::Error err = sendJSON(fd, HelloReply())) return err;
  if (!helloTimer.Stop()) return base::Error::New("hello time limit reached");

  for (;;) {
    auto request = readJSON(reader);
    if (!request) return request.error();
    const auto* idValue = request->Find("request_id");
    const std::string* id = idValue != nullptr ? idValue->AsString() : nullptr;
    if (id == nullptr || id->empty() || id->size() > kMaxRequestIDBytes || !VersionOne(*request) ||
        !StringIs(*request, "type", "request") ||
        !StringIs(*request, "session_id", config.sessionID))
      return ErrRequestRefused;

    const auto* deadlineValue = request->Find("deadline_unix_ms");
    double deadline = deadlineValue != nullptr ? deadlineValue->NumberOr(0) : 0;
    auto now = config.wallClock->Now().UnixMillis();
    if (!now || deadline < static_cast<double>(*now)) {
      sendFailure(fd, "result", *id,
                  {"PLATFORM_DEADLINE_EXPIRED", "request deadline expired", false});
      continue;
    }
    const auto* opValue = request->Find("operation");
    std::string operation = opValue != nullptr ? opValue->StringOr() : std::string();
    if (std::find(std::begin(kOperations), std::end(kOperations), operation) ==
        std::end(kOperations)) {
      sendFailure(fd, "result", *id,
                  {"PLATFORM_CAPABILITY_UNAVAILABLE", "operation is not implemented", false});
      continue;
    }
    const auto* argsValue = request->Find("arguments");
    base::ClassicObject arguments;
    if (argsValue != nullptr && argsValue->AsObject() != nullptr)
      arguments = *argsValue->AsObject();
    // Whole milliseconds, kept inside the range of the wall time.
    double whole = std::min(std::trunc(deadline), 9.0e18);
    auto result = Run(operation, arguments, *workspace,
                      base::WallTime::FromUnixMillis(static_cast<std::int64_t>(whole)), handlers);
    if (!result) {
      sendFailure(fd, "result", *id, result.error());
      continue;
    }
    base::ClassicObject reply;
    reply.Set("version", base::ClassicValue::Number(1));
    reply.Set("type", Str("result"));
    reply.Set("request_id", Str(*id));
    reply.Set("ok", base::ClassicValue::Bool(true));
    reply.Set("result", base::ClassicValue::Object(std::move(*result)));
    if (base::Error err = sendJSON(fd, reply)) return err;
  }
}

// ---- service ----

PlatformService::PlatformService(int listenFd, ServeConfig config, PlatformHandlers& handlers)
    : listenFd_(listenFd), config_(std::move(config)), handlers_(handlers) {}

PlatformService::~PlatformService() { Stop(); }

base::Error PlatformService::Start() {
  try {
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error& e) {
    return base::Error::New(std::string("platform service task cannot start: ") + e.what());
  }
  return {};
}

void PlatformService::ReapDone() {
  std::list<Slot> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = slots_.begin(); it != slots_.end();) {
      auto next = std::next(it);
      if (it->done) done.splice(done.end(), slots_, it);
      it = next;
    }
  }
  for (auto& slot : done) slot.thread.join();
}

void PlatformService::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    ReapDone();
    std::lock_guard lock(mu_);
    if (fd < 0) {
      if (!stopping_) acceptError_ = SystemError("accept", "platform listener", errno);
      return;
    }
    if (stopping_ || active_ >= kConnectionSlots) {
      ::close(fd);
      continue;
    }
    auto& slot = slots_.emplace_back();
    slot.connection = std::make_shared<PlatformConnection>(fd);
    Slot* self = &slot;
    try {
      slot.thread = std::thread([this, self, connection = slot.connection] {
        // The slot is free before the peer sees the close.
        servePlatformClient(connection, config_, handlers_, [this, self] {
          std::lock_guard lock(mu_);
          --active_;
          self->done = true;
        });
      });
    } catch (const std::system_error&) {
      // No task to serve it (memory or the thread limit ran out): closed at
      // once, like a connection beyond the slots; the loop goes on.
      slots_.pop_back();
      continue;
    }
    ++active_;
  }
}

base::Error PlatformService::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !acceptThread_.joinable()) return acceptError_;
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Slot> all;
  {
    std::lock_guard lock(mu_);
    for (auto& slot : slots_) slot.connection->Cut();
    all.splice(all.end(), slots_);
  }
  for (auto& slot : all) slot.thread.join();
  return acceptError_;
}

base::Result<Listener> ListenLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(SystemError("socket", "127.0.0.1", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int code = errno;
    ::close(fd);
    return base::Fail(SystemError("listen", "127.0.0.1:0", code));
  }
  return Listener{fd, ntohs(addr.sin_port)};
}

}  // namespace platformhost
