#include "platformhost/child.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/bytes.h"
#include "base/utf8.h"
#include "platformhost/paths.h"

extern char** environ;

namespace platformhost {
namespace {

void WipeString(std::string& s) {
  base::Wipe(base::MutableByteView(reinterpret_cast<std::uint8_t*>(s.data()), s.size()));
  s.clear();
}

std::string StringMember(const base::ClassicObject& object, std::string_view name) {
  const auto* v = object.Find(name);
  return v == nullptr ? std::string() : v->StringOr();
}

// Wipes the inline password of every "e2ee_target" member of the session.
void WipeInlinePasswords(sessionConfig& session) {
  for (auto& member : session.Members()) {
    if (member.name != "e2ee_target") continue;
    auto* target = member.value.AsObject();
    if (target == nullptr) continue;
    for (auto& field : target->Members())
      if (field.name == "password")
        if (auto* s = field.value.AsString()) WipeString(*s);
  }
}

// While the session's child runs, this process ends only with it, so the
// session's files are always removed when the child ends. The terminal's
// interrupt and quit, which reach the whole foreground group, are the child's
// to act on (as with system(3)): this process keeps waiting. A termination or
// hangup sent to this process alone is passed on to the child (its whole
// group when it leads one), which then ends the session as an interrupt
// would. Handlers rather than ignoring leave every program started meanwhile
// with the default action, since starting a program resets caught signals; a
// signal this process was started with ignored stays ignored.
std::atomic<pid_t> sessionChild{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void KeepWaiting(int) {}

void PassOn(int signal) {
  int saved = errno;
  pid_t child = sessionChild.load();
  if (child > 0) ::kill(::getpgid(child) == child ? -child : child, signal);
  errno = saved;
}

class SessionSignals {
 public:
  SessionSignals() {
    for (std::size_t i = 0; i < kCount; ++i) {
      struct sigaction handler{};
      handler.sa_handler = kSignals[i].handler;
      handler.sa_flags = SA_RESTART;
      sigemptyset(&handler.sa_mask);
      installed_[i] = ::sigaction(kSignals[i].number, nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN &&
                      ::sigaction(kSignals[i].number, &handler, nullptr) == 0;
    }
  }
  ~SessionSignals() {
    for (std::size_t i = 0; i < kCount; ++i)
      if (installed_[i]) ::sigaction(kSignals[i].number, &previous_[i], nullptr);
  }
  SessionSignals(const SessionSignals&) = delete;
  SessionSignals& operator=(const SessionSignals&) = delete;

  // In a new child before it starts its program: the default action for
  // every signal caught here (async-signal-safe).
  void DefaultsInChild() const {
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (std::size_t i = 0; i < kCount; ++i)
      if (installed_[i]) ::sigaction(kSignals[i].number, &byDefault, nullptr);
  }

 private:
  struct Caught {
    int number;
    void (*handler)(int);
  };
  static constexpr std::size_t kCount = 4;
  static constexpr Caught kSignals[kCount] = {
      {SIGINT, KeepWaiting}, {SIGQUIT, KeepWaiting}, {SIGTERM, PassOn}, {SIGHUP, PassOn}};
  struct sigaction previous_[kCount]{};
  bool installed_[kCount] = {false, false, false, false};
};

base::Error ExitStatusError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status))
    return base::Error::New(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  return base::Error::New("child ended abnormally");
}

base::Error SpawnAndWait(const std::vector<std::string>& argv, char* const* envp) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp);
  if (rc != 0) return SystemError("start", argv[0], rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError("wait", argv[0], errno);
  }
  return ExitStatusError(status);
}

// The session's child, started by fork and exec so that it is killed when
// this process dies (a killed host must not leave it running unowned); a
// failed exec is reported through a close-on-exec pipe.
base::Error SessionChildAndWait(const std::vector<std::string>& argv, char* const* envp) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return SystemError("start", argv[0], errno);
  SessionSignals signals;
  sigset_t all, previous;
  sigfillset(&all);
  // Nothing is handled between the fork and the child's new program.
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    signals.DefaultsInChild();
    int code = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
      code = errno;
    else if (::getppid() != parent)
      ::_exit(127);  // this process already ended
    if (code == 0) {
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      ::execve(args[0], args.data(), envp);
      code = errno;
    }
    [[maybe_unused]] ssize_t n = ::write(report[1], &code, sizeof code);
    ::_exit(127);
  }
  int forkError = errno;
  if (pid > 0) sessionChild.store(pid);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return SystemError("start", argv[0], forkError);
  }
  int code = 0;
  ssize_t n;
  while ((n = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // Once it has ended (not yet reaped, so its id is not reused), nothing more
  // is passed on to it.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  sessionChild.store(0);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError("wait", argv[0], errno);
  }
  if (n == static_cast<ssize_t>(sizeof code)) return SystemError("start", argv[0], code);
  return ExitStatusError(status);
}

}  // namespace

e2eeTargetConfig::~e2eeTargetConfig() { WipeString(password); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\a':
        out += "\\a";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      case '\v':
        out += "\\v";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t p = i;
    char32_t cp;
    if (base::DecodeUTF8(text, p, cp)) {
      out.append(text.substr(i, p - i));
      i = p;
    } else {
      out += fmt::format("\\x{:02x}", c);
      ++i;
    }
  }
  out.push_back('"');
  return out;
}

base::Result<CoreCommand> coreCommand(const PackageLayout& package) {
  struct stat st{};
  if (::stat(package.interpreter.c_str(), &st) != 0)
    return base::Fail(fmt::format("private Python runtime missing: {}: {}", package.interpreter,
                                  std::strerror(errno)));
  if (::stat(package.core.c_str(), &st) != 0)
    return base::Fail(
        fmt::format("Python core missing: {}: {}", package.core, std::strerror(errno)));
  CoreCommand command;
  command.interpreter = package.interpreter;
  command.core = package.core;
  command.environment = {"PYTHONNOUSERSITE=1", "PYTHONSAFEPATH=1", "PYTHONDONTWRITEBYTECODE=1"};
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR",
                           "LANG", "DISPLAY", "XAUTHORITY"}) {
    const char* value = std::getenv(name);
    command.environment.push_back(fmt::format("{}={}", name, value != nullptr ? value : ""));
  }
  command.environment.push_back("PATH=/usr/bin:/bin");
  return command;
}

base::Result<std::optional<e2eeTargetConfig>> parseE2EETargetConfig(const sessionConfig& session) {
  if (IsMobileSession(session)) return std::optional<e2eeTargetConfig>();
  std::string profile = StringMember(session, "protection_profile");
  if (profile.empty() || profile == "transport_tls") return std::optional<e2eeTargetConfig>();
  if (profile != "companion_e2ee_v1")
    return base::Fail(fmt::format("unsupported protection profile {}", Quote(profile)));
  const auto* targetValue = session.Find("e2ee_target");
  const base::ClassicObject* target = targetValue == nullptr ? nullptr : targetValue->AsObject();
  if (target == nullptr) return base::Fail(ErrE2EETargetRequired);
  e2eeTargetConfig config;
  config.relayTCP = StringMember(*target, "relay_tcp");
  config.routeHandle = StringMember(*target, "route_handle");
  config.computerID = StringMember(*target, "computer_id");
  config.passwordFile = StringMember(*target, "password_file");
  config.password = StringMember(*target, "password");
  config.companionKeyID = StringMember(*target, "companion_key_id");
  if (config.relayTCP.empty() || config.routeHandle.empty() || config.computerID.empty() ||
      config.companionKeyID.empty() || config.passwordFile.empty() == config.password.empty() ||
      config.password.size() > kPasswordMaxBytes)
    return base::Fail(ErrE2EETargetInvalid);
  return std::optional<e2eeTargetConfig>(std::move(config));
}

base::Result<PasswordFile> materializeE2EEPassword(const std::string& nativeSessionPath,
                                                   const e2eeTargetConfig& target) {
  if (!target.passwordFile.empty()) return PasswordFile{target.passwordFile, [] {}};
  if (target.password.size() < kInlinePasswordMinBytes) return base::Fail(ErrInlinePasswordShort);
  std::string path =
      JoinPath(DirectoryOf(nativeSessionPath), "agent-password-" + UnixNanosBase36());
  if (base::Error err = WriteNewPrivateFile(path, target.password)) return base::Fail(err);
  return PasswordFile{path, [path] { ::unlink(path.c_str()); }};
}

namespace {

std::vector<char*> EnvironmentPointers(const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// The session's child: the session ends only with it (see SessionSignals).
base::Error RunSessionChild(const std::vector<std::string>& argv,
                            const std::vector<std::string>& environment) {
  return SessionChildAndWait(argv, EnvironmentPointers(environment).data());
}

}  // namespace

base::Error RunAndWait(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment) {
  return SpawnAndWait(argv, EnvironmentPointers(environment).data());
}

base::Error RunAndWaitInherited(const std::vector<std::string>& argv) {
  return SpawnAndWait(argv, environ);
}

base::Error startSession(const std::string& nativeSessionPath, sessionConfig& session, bool console,
                         const PackageLayout& package) {
  struct Wiper {
    sessionConfig& s;
    ~Wiper() { WipeInlinePasswords(s); }
  } wiper{session};

  auto command = coreCommand(package);
  if (!command) return command.error();
  std::vector<std::string> core = {
      command->interpreter, "-s", "-S", command->core, "--session-file", nativeSessionPath};
  if (IsMobileSession(session)) {
    // Hidden windows and the no-console flag have no counterpart here.
    core.push_back(console ? "--interactive" : "--customer-window");
    return RunSessionChild(core, command->environment);
  }
  auto target = parseE2EETargetConfig(session);
  if (!target) return target.error();
  if (!target->has_value()) {
    core.push_back("--interactive");
    return RunSessionChild(core, command->environment);
  }
  const e2eeTargetConfig& t = **target;
  auto password = materializeE2EEPassword(nativeSessionPath, t);
  WipeInlinePasswords(session);
  if (!password) return password.error();
  struct stat st{};
  if (::lstat(package.sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    password->cleanup();
    return ErrSidecarUnavailable;
  }
  std::vector<std::string> argv = {package.sidecar,
                                   "target",
                                   "--relay-tcp",
                                   t.relayTCP,
                                   "--route-handle",
                                   t.routeHandle,
                                   "--computer-id",
                                   t.computerID,
                                   "--session-file",
                                   nativeSessionPath,
                                   "--password-file",
                                   password->path,
                                   "--python",
                                   command->interpreter,
                                   "--core",
                                   command->core,
                                   "--companion-key-id",
                                   t.companionKeyID};
  base::Error err = RunSessionChild(argv, command->environment);
  password->cleanup();
  return err;
}

}  // namespace platformhost
