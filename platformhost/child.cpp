#include "platformhost/child.h"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// While the child runs, the terminal's interrupt and quit, which reach the
// whole foreground group, are the child's to act on (as with system(3)): this
// process keeps waiting, so the session's files are still removed when the
// child ends. A handler that does nothing, rather than ignoring them, leaves
// every program started meanwhile with the default action, since starting a
// program resets caught signals; a signal this process was started with
// ignored stays ignored.
void KeepWaiting(int) {}

class TerminalSignalsToTheChild {
 public:
  TerminalSignalsToTheChild() {
    struct sigaction wait {};
    wait.sa_handler = KeepWaiting;
    wait.sa_flags = SA_RESTART;
    sigemptyset(&wait.sa_mask);
    for (std::size_t i = 0; i < 2; ++i) {
      installed_[i] = ::sigaction(kSignals[i], nullptr, &previous_[i]) == 0 &&
                      previous_[i].sa_handler != SIG_IGN && ::sigaction(kSignals[i], &wait, nullptr) == 0;
    }
  }
  ~TerminalSignalsToTheChild() {
    for (std::size_t i = 0; i < 2; ++i)
      if (installed_[i]) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  TerminalSignalsToTheChild(const TerminalSignalsToTheChild&) = delete;
  TerminalSignalsToTheChild& operator=(const TerminalSignalsToTheChild&) = delete;

 private:
  static constexpr int kSignals[2] = {SIGINT, SIGQUIT};
  struct sigaction previous_[2] {};
  bool installed_[2] = {false, false};
};

base::Error SpawnAndWait(const std::vector<std::string>& argv, char* const* envp, bool holdTerminalSignals) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::optional<TerminalSignalsToTheChild> signals;
  if (holdTerminalSignals) signals.emplace();
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp);
  if (rc != 0) return SystemError("start", argv[0], rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SystemError("wait", argv[0], errno);
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::Error::New(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) return base::Error::New(fmt::format("signal: {}", ::strsignal(WTERMSIG(status))));
  return base::Error::New("child ended abnormally");
}

}  // namespace

e2eeTargetConfig::~e2eeTargetConfig() { WipeString(password); }

std::string Quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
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
  struct stat st {};
  if (::stat(package.interpreter.c_str(), &st) != 0)
    return base::Fail(fmt::format("private Python runtime missing: {}: {}", package.interpreter,
                                  std::strerror(errno)));
  if (::stat(package.core.c_str(), &st) != 0)
    return base::Fail(fmt::format("Python core missing: {}: {}", package.core, std::strerror(errno)));
  CoreCommand command;
  command.interpreter = package.interpreter;
  command.core = package.core;
  command.environment = {"PYTHONNOUSERSITE=1", "PYTHONSAFEPATH=1", "PYTHONDONTWRITEBYTECODE=1"};
  for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "LANG",
                           "DISPLAY", "XAUTHORITY"}) {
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
  std::string path = JoinPath(DirectoryOf(nativeSessionPath), "agent-password-" + UnixNanosBase36());
  if (base::Error err = WriteNewPrivateFile(path, target.password)) return base::Fail(err);
  return PasswordFile{path, [path] { ::unlink(path.c_str()); }};
}

namespace {

base::Error SpawnWithEnvironment(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                                 bool holdTerminalSignals) {
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  return SpawnAndWait(argv, envp.data(), holdTerminalSignals);
}

// The session's child: the session ends only with it (see TerminalSignalsToTheChild).
base::Error RunSessionChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return SpawnWithEnvironment(argv, environment, true);
}

}  // namespace

base::Error RunAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return SpawnWithEnvironment(argv, environment, false);
}

base::Error RunAndWaitInherited(const std::vector<std::string>& argv) {
  return SpawnAndWait(argv, environ, false);
}

base::Error startSession(const std::string& nativeSessionPath, sessionConfig& session, bool console,
                         const PackageLayout& package) {
  struct Wiper {
    sessionConfig& s;
    ~Wiper() { WipeInlinePasswords(s); }
  } wiper{session};

  auto command = coreCommand(package);
  if (!command) return command.error();
  std::vector<std::string> core = {command->interpreter, "-s", "-S", command->core, "--session-file",
                                   nativeSessionPath};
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
  struct stat st {};
  if (::lstat(package.sidecar.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    password->cleanup();
    return ErrSidecarUnavailable;
  }
  std::vector<std::string> argv = {package.sidecar,  "target",        "--relay-tcp",    t.relayTCP,
                                   "--route-handle", t.routeHandle,   "--computer-id",  t.computerID,
                                   "--session-file", nativeSessionPath, "--password-file", password->path,
                                   "--python",       command->interpreter, "--core",     command->core,
                                   "--companion-key-id", t.companionKeyID};
  base::Error err = RunSessionChild(argv, command->environment);
  password->cleanup();
  return err;
}

}  // namespace platformhost
