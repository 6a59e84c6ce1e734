#include "platformhost/session.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "platformhost/build_identity.h"
#include "platformhost/paths.h"

namespace platformhost {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes, returning the close's errno (0 when it succeeded).
  int Close() {
    int code = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) code = errno;
    fd_ = -1;
    return code;
  }

 private:
  int fd_;
};

// Owned by this user and writable by nobody else.
bool Private(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
}

base::Result<std::string> FdPath(int fd) {
  char buf[PATH_MAX];
  std::string link = fmt::format("/proc/self/fd/{}", fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof buf)
    return base::Fail(SystemError("readlink", link, errno));
  return std::string(buf, static_cast<std::size_t>(n));
}

// Writes `text` to a new file at `path` (exclusive, 0600, no link followed),
// flushes it and closes it; removes it on failure.
base::Error WriteNewFile(const std::string& path, std::string_view text, bool flush) {
  Descriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return SystemError("open", path, errno);
  base::Error failure;
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = SystemError("write", path, errno);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (!failure && flush && ::fsync(fd.get()) != 0) failure = SystemError("sync", path, errno);
  int closeCode = fd.Close();
  if (!failure && closeCode != 0) failure = SystemError("close", path, closeCode);
  if (failure) ::unlink(path.c_str());
  return failure;
}

}  // namespace

PackageLayout PackageLayout::At(const std::string& root) {
  PackageLayout p;
  p.root = root;
  p.companion = JoinPath(root, "qs-companion");
  p.manifest = JoinPath(root, "QS_NATIVE_RUNTIME.json");
  p.interpreter = JoinPath(root, "runtime/bin/python3");
  p.core = JoinPath(root, "core/quorvel_stack_companion.py");
  p.sidecar = JoinPath(root, "bin/qs-e2ee");
  p.ocr = JoinPath(root, "platform/linux_ocr");
  return p;
}

base::Result<std::string> executableRoot() {
  auto exe = ResolvePath("/proc/self/exe");
  if (!exe) return base::Fail(exe.error());
  return DirectoryOf(*exe);
}

bool IsMobileSession(const sessionConfig& session) {
  const auto* v = session.Find("mobile_companion_e2ee");
  return v != nullptr && v->AsObject() != nullptr;
}

base::Result<sessionConfig> readSession(const std::string& descriptorPath) {
  struct stat st{};
  if (::lstat(descriptorPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kDescriptorMaxBytes) || !Private(st))
    return base::Fail(ErrDescriptorUnbounded);
  struct stat dir{};
  if (::stat(DirectoryOf(descriptorPath).c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) ||
      !Private(dir))
    return base::Fail(ErrDescriptorUnbounded);

  // O_NONBLOCK: a FIFO swapped in after the status must not hold the open.
  Descriptor fd(::open(descriptorPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened{};
  if (fd.get() < 0 || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
      opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !Private(opened))
    return base::Fail(ErrDescriptorUnbounded);
  std::string text(kDescriptorMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(ErrDescriptorUnbounded);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (got > kDescriptorMaxBytes) return base::Fail(ErrDescriptorUnbounded);

  auto session = base::ReadClassicObject(text);
  WipeString(text);
  if (!session) return base::Fail(session.error());
  for (const char* name : {"endpoint", "token", "session_id", "workspace"}) {
    const auto* v = session->Find(name);
    if (v == nullptr || v->AsString() == nullptr || v->AsString()->empty())
      return base::Fail(fmt::format("session {} missing", name));
  }
  return session;
}

base::Result<std::string> resolveSessionWorkspace(const std::string& descriptorPath,
                                                  sessionConfig& session) {
  auto base = AbsolutePath(DirectoryOf(descriptorPath));
  if (!base) return base::Fail(base.error());
  std::string workspace = session.Find("workspace")->StringOr();
  std::string full = !workspace.empty() && workspace.front() == '/'
                         ? CleanPath(workspace)
                         : CleanPath(JoinPath(*base, workspace));
  std::string rel = RelativePath(*base, full);
  if (!StaysInside(rel)) return base::Fail(ErrWorkspaceOutside);

  // Created one component at a time below the resolved directory: a link on
  // the way is followed only while it stays inside, so nothing is made
  // wherever a link inside the session directory points.
  auto resolvedBase = ResolvePath(*base);
  if (!resolvedBase) return base::Fail(resolvedBase.error());
  Descriptor dir(::open(resolvedBase->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Fail(SystemError("open", *resolvedBase, errno));
  std::string walked = *resolvedBase;
  std::size_t i = 0;
  while (rel != "." && i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string part = rel.substr(i, j - i);
    i = j + 1;
    walked = JoinPath(walked, part);
    if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST)
      return base::Fail(SystemError("mkdir", walked, errno));
    int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link{};
      if (::fstatat(dir.get(), part.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link.st_mode)) {
        next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next >= 0) {
          Descriptor followed(next);
          auto target = FdPath(next);
          if (!target) return base::Fail(target.error());
          if (!StaysInside(RelativePath(*resolvedBase, *target)))
            return base::Fail(ErrWorkspaceEscapes);
          next = ::dup(next);
        }
      } else {
        errno = ENOTDIR;
      }
    }
    if (next < 0) return base::Fail(SystemError("open", walked, errno));
    dir.Reset(next);
  }
  dir.Reset();

  auto resolvedWorkspace = ResolvePath(full);
  if (!resolvedWorkspace) return base::Fail(resolvedWorkspace.error());
  if (!StaysInside(RelativePath(*resolvedBase, *resolvedWorkspace)))
    return base::Fail(ErrWorkspaceEscapes);
  session.Set("workspace", base::ClassicValue::String(*resolvedWorkspace));
  return *resolvedWorkspace;
}

std::string randomToken(base::Random& random) {
  base::Bytes raw = random.Draw(32);
  std::string token = base::EncodeBase64url(raw);
  base::Wipe(raw);
  return token;
}

std::string UnixNanosBase36() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  unsigned long long ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(ts.tv_nsec);
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[ns % 36]);
    ns /= 36;
  } while (ns != 0);
  return out;
}

base::Result<std::string> writeRuntimeSessionFromPackage(
    const std::string& descriptorPath, sessionConfig& session, std::uint16_t port,
    const std::string& token, const PackageLayout& package,
    const std::function<void()>& manifestHook) {
  base::ClassicObject platformHost;
  platformHost.Set("endpoint", base::ClassicValue::String(fmt::format("tcp://127.0.0.1:{}", port)));
  platformHost.Set("token", base::ClassicValue::String(token));
  session.Set("platform_host", base::ClassicValue::Object(std::move(platformHost)));

  if (IsMobileSession(session)) {
    std::string delivery = "embedded";
    if (const auto* v = session.Find("artifact_delivery")) {
      const auto* s = v->AsString();
      if (s == nullptr || (*s != "embedded" && *s != "development_override"))
        return base::Fail(ErrArtifactDeliveryInvalid);
      delivery = *s;
    }
    auto build = companionBuildIdentity(package.manifest, delivery, manifestHook);
    if (!build) return base::Fail(build.error());
    session.Find("mobile_companion_e2ee")
        ->AsObject()
        ->Set("sidecar_path", base::ClassicValue::String(package.sidecar));
    if (build->productTrust) {
      std::string policy = "end";
      if (const auto* v = session.Find("companion_exit_policy")) {
        const auto* s = v->AsString();
        if (s == nullptr || (*s != "end" && *s != "park" && *s != "wait"))
          return base::Fail(ErrExitPolicyInvalid);
        policy = *s;
      }
      const auto* lan = session.Find("companion_direct_lan_enabled");
      bool lanEnabled = lan != nullptr && lan->AsBool() != nullptr && *lan->AsBool();
      base::ClassicObject host;
      host.Set("executable", base::ClassicValue::String(package.companion));
      host.Set("native_manifest", base::ClassicValue::String(package.manifest));
      host.Set("realm", base::ClassicValue::String(build->realm));
      host.Set("display_name", base::ClassicValue::String(kDisplayName));
      host.Set("direct_lan_enabled", base::ClassicValue::Bool(lanEnabled));
      host.Set("exit_policy", base::ClassicValue::String(policy));
      session.Set("mobile_product_host", base::ClassicValue::Object(std::move(host)));
    }
    session.Set("companion_build", base::ClassicValue::Object(std::move(build->identity)));
  }

  auto text = base::WriteClassicJSON(session);
  if (!text) return base::Fail(text.error());
  auto dir = AbsolutePath(DirectoryOf(descriptorPath));
  if (!dir) {
    WipeString(*text);
    return base::Fail(dir.error());
  }
  std::string path = JoinPath(*dir, "native-session-" + UnixNanosBase36() + ".json");
  base::Error err = WriteNewFile(path, *text, true);
  WipeString(*text);
  if (err) return base::Fail(err);
  return path;
}

base::Result<std::string> writeRuntimeSession(const std::string& descriptorPath,
                                              sessionConfig& session, std::uint16_t port,
                                              const std::string& token) {
  auto root = executableRoot();
  if (!root) return base::Fail(root.error());
  return writeRuntimeSessionFromPackage(descriptorPath, session, port, token,
                                        PackageLayout::At(*root));
}

base::Error WriteNewPrivateFile(const std::string& path, std::string_view text) {
  return WriteNewFile(path, text, false);
}

}  // namespace platformhost
