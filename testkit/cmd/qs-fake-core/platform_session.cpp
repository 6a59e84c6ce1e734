#include "testkit/cmd/qs-fake-core/platform_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/classic_json.h"
#include "testkit/cmd/qs-fake-core/platform_client.h"

extern char** environ;

namespace fakecore {
namespace {

std::map<std::string, std::string> behaviour;

void Say(const std::string& text) { std::fprintf(stderr, "qs-fake-core: %s\n", text.c_str()); }

void Record(const std::string& line) {
  if (auto it = behaviour.find("record"); it != behaviour.end())
    std::ofstream(it->second, std::ios::app) << line << "\n";
}

std::string Text(const base::ClassicObject& object, std::string_view name) {
  const base::ClassicValue* v = object.Find(name);
  return v && v->AsString() ? *v->AsString() : std::string();
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The Mobile product host's inputs of the session file.
struct HostBlock {
  std::string executable, manifest, realm, displayName, exitPolicy;
  bool lan = false;
};

// Why the session file's Mobile members are not as the platform host
// writes them; "" when they are.
std::string CheckSession(const base::ClassicObject& session, HostBlock& block) {
  const base::ClassicValue* build = session.Find("companion_build");
  if (!build || !build->AsObject()) return "session file without companion_build";
  for (std::string_view name :
       {"source_sha", "artifact_set", "channel", "artifact_delivery", "product_realm"}) {
    if (Text(*build->AsObject(), name).empty())
      return "companion_build without " + std::string(name);
  }
  const base::ClassicValue* host = session.Find("mobile_product_host");
  if (!host || !host->AsObject()) return "session file without mobile_product_host";
  const base::ClassicObject& b = *host->AsObject();
  block.executable = Text(b, "executable");
  block.manifest = Text(b, "native_manifest");
  block.realm = Text(b, "realm");
  block.displayName = Text(b, "display_name");
  block.exitPolicy = Text(b, "exit_policy");
  const base::ClassicValue* lan = b.Find("direct_lan_enabled");
  if (!lan || !lan->AsBool()) return "mobile_product_host without direct_lan_enabled";
  block.lan = *lan->AsBool();
  if (block.executable.empty() || block.manifest.empty() || block.realm.empty() ||
      block.displayName.empty() || block.exitPolicy.empty()) {
    return "mobile_product_host incomplete";
  }
  return "";
}

// Runs `argv` with this process's environment and returns its first output
// line; the program is killed after `limit`.
std::string FirstLine(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[1024];
    const ssize_t n = ::read(out[0], chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos) break;
  }
  ::close(out[0]);
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return text.substr(0, text.find('\n'));
}

// Captures the display into `name` of the workspace's captures folder on
// `connection`; the capture's result line.
std::string Capture(PlatformConnection& connection, const std::string& workspace,
                    const std::string& name) {
  base::ClassicObject arguments;
  arguments.Set("scope", base::ClassicValue::String("display"));
  arguments.Set("output_path", base::ClassicValue::String(workspace + "/captures/" + name));
  return connection.Call("capture-" + name, "screen.capture", std::move(arguments));
}

// The confirmation: the box is asked on `first`; once its window is shown,
// the display is captured and read on `second`. True when confirmed.
bool Confirm(PlatformConnection& first, const PlatformBinding& binding, const std::string& code,
             const std::string& exitPolicy) {
  base::ClassicObject arguments;
  arguments.Set("comparison_code", base::ClassicValue::String(code));
  arguments.Set("companion_exit_policy", base::ClassicValue::String(exitPolicy));
  // The box stays up while the display is read, which may take a while on a
  // loaded machine: five minutes before the platform host answers No itself.
  if (!first.Send("confirm-1", "secure_channel.confirm", std::move(arguments),
                  std::chrono::minutes(5))) {
    Say("the confirmation could not be asked");
    return false;
  }
  const std::string window =
      FirstLine({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", code},
                std::chrono::seconds(60));
  Say("confirmation window " + window);
  // Drawn once the server has answered a round trip to the box's client; a
  // capture that still misses the code is made again, up to 20 times.
  if (!window.empty())
    (void)FirstLine({"/usr/bin/xdotool", "windowfocus", "--sync", window},
                    std::chrono::seconds(60));
  PlatformConnection second;
  if (std::string refused = second.Open(binding); !refused.empty()) {
    Say(refused);
  } else {
    std::string text;
    for (int attempt = 1; attempt <= 20 && text.find(code) == std::string::npos; ++attempt) {
      const std::string name = "confirmation-" + std::to_string(attempt) + ".png";
      const std::string captured = Capture(second, binding.workspace, name);
      auto result = base::ReadClassicObject(captured);
      const base::ClassicValue* r = result ? result->Find("result") : nullptr;
      const std::string frame = r && r->AsObject() ? Text(*r->AsObject(), "frame_id") : "";
      if (frame.empty()) {
        Say("confirmation capture failed: " + captured);
        break;
      }
      base::ClassicObject ocr;
      ocr.Set("input_path", base::ClassicValue::String(binding.workspace + "/captures/" + name));
      ocr.Set("frame_id", base::ClassicValue::String(frame));
      auto read = base::ReadClassicObject(
          second.Call("ocr-" + std::to_string(attempt), "screen.ocr", std::move(ocr)));
      const base::ClassicValue* recognized = read ? read->Find("result") : nullptr;
      text = recognized && recognized->AsObject() ? Text(*recognized->AsObject(), "text") : "";
    }
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    Record("ocr=" + text);
  }
  Say("confirmation box read");
  const auto answer = first.Receive();
  Record("confirmed=" + answer.value_or(""));
  auto object = base::ReadClassicObject(answer.value_or(""));
  const base::ClassicValue* result = object ? object->Find("result") : nullptr;
  const base::ClassicValue* confirmed =
      result && result->AsObject() ? result->AsObject()->Find("confirmed") : nullptr;
  return confirmed && confirmed->AsBool() && *confirmed->AsBool();
}

// A new 0600 file with `text`; false when it exists or cannot be written.
bool WritePrivate(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

int ConnectUnix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Starts the host with the lane on `lane` as its standard input and output;
// it dies with this process. Its pid, 0 when it could not start.
pid_t StartHost(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                int lane) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid < 0 ? 0 : pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::dup2(lane, 0);
  ::dup2(lane, 1);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  ::execve(args[0], args.data(), env.data());
  ::_exit(127);
}

}  // namespace

int RunPlatformSession(const std::string& corePath, const std::string& sessionFile) {
  (void)corePath;
  std::stringstream text;
  text << std::ifstream(sessionFile).rdbuf();
  auto session = base::ReadClassicObject(text.str());
  if (!session) {
    Say("session file unreadable");
    return 3;
  }
  std::ifstream behaviourFile(Text(*session, "fake_core_behaviour"));
  for (std::string line; std::getline(behaviourFile, line);) {
    if (auto eq = line.find('='); eq != std::string::npos)
      behaviour[line.substr(0, eq)] = line.substr(eq + 1);
  }
  HostBlock block;
  if (std::string fault = CheckSession(*session, block); !fault.empty()) {
    Say(fault);
    return 3;
  }
  PlatformBinding binding;
  binding.sessionID = Text(*session, "session_id");
  binding.workspace = Text(*session, "workspace");
  if (const base::ClassicValue* host = session->Find("platform_host"); host && host->AsObject()) {
    binding.endpoint = Text(*host->AsObject(), "endpoint");
    binding.token = Text(*host->AsObject(), "token");
  }
  Record("pid=" + std::to_string(::getpid()));
  Record("platform_port=" + std::to_string(PlatformPort(binding.endpoint)));

  // The hello, the confirmation and one capture of the session's own, into
  // the workspace's captures folder (made here, as a core makes it).
  ::mkdir((binding.workspace + "/captures").c_str(), 0700);
  PlatformConnection first;
  if (std::string refused = first.Open(binding); !refused.empty()) {
    Say(refused);
    return 1;
  }
  Say("platform hello accepted");
  if (auto code = behaviour.find("confirm_code"); code != behaviour.end()) {
    if (!Confirm(first, binding, code->second, block.exitPolicy)) {
      Say("secure channel not confirmed");
      return 1;
    }
    Say("secure channel confirmed");
  }
  {
    PlatformConnection second;
    if (std::string refused = second.Open(binding); !refused.empty()) {
      Say(refused);
      return 1;
    }
    const std::string captured = Capture(second, binding.workspace, "session-1.png");
    Record("capture=" + captured);
    if (!ResultOk(captured)) {
      Say("capture failed: " + captured);
      return 1;
    }
  }
  first.Close();

  // The host's platform binding and lane.
  const std::string dir = DirectoryOf(sessionFile);
  const std::string hostFile = dir + "/platform-host-" + std::to_string(::getpid()) + ".json";
  base::ClassicObject record;
  record.Set("endpoint", base::ClassicValue::String(binding.endpoint));
  record.Set("token", base::ClassicValue::String(binding.token));
  record.Set("session_id", base::ClassicValue::String(binding.sessionID));
  if (!WritePrivate(hostFile, EncodeObject(std::move(record)))) {
    Say("the platform host file could not be written");
    return 1;
  }
  const int lane = ConnectUnix(behaviour["lane_socket"]);
  if (lane < 0) {
    ::unlink(hostFile.c_str());
    Say("the lane socket could not be reached");
    return 1;
  }
  std::vector<std::string> argv = {block.executable,
                                   "mobile-product-host",
                                   "--native-manifest",
                                   block.manifest,
                                   "--session-root",
                                   dir,
                                   "--session-id",
                                   binding.sessionID,
                                   "--control-epoch-file",
                                   behaviour["epoch_file"],
                                   "--platform-host-file",
                                   hostFile,
                                   "--realm",
                                   block.realm,
                                   "--display-name",
                                   block.displayName,
                                   "--mobile-product-release",
                                   behaviour["mobile_release"],
                                   "--exit-policy",
                                   block.exitPolicy};
  if (block.lan) argv.push_back("--lan");
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.push_back("QS_LOOPBACK_TRUST_FILE=" + behaviour["trust_file"]);
  environment.push_back("QS_LOOPBACK_MAILBOX_URL=" + behaviour["mailbox_url"]);
  environment.push_back("QS_FAKE_CONSENT_DIALOG_BEHAVIOUR=" + behaviour["consent_behaviour"]);
  const pid_t host = StartHost(argv, environment, lane);
  ::close(lane);
  Record("host_pid=" + std::to_string(host));
  int status = -1;
  if (host > 0) {
    while (::waitpid(host, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::unlink(hostFile.c_str());
  const int code = host > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  Say("mobile-product-host exited " + std::to_string(code));
  return code == 0 ? 0 : 1;
}

}  // namespace fakecore
