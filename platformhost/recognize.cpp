#include "platformhost/recognize.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include "platformhost/paths.h"

extern char** environ;

namespace platformhost {
namespace {

constexpr std::size_t kFailureTextBytes = 1024;
// More output than one protocol line can carry is never a valid answer.
constexpr std::size_t kKeptOutputBytes = 1 << 20;

protocolError Failed(std::string message) {
  return protocolError{"OCR_FAILED", std::move(message), false};
}

bool PlainArgument(const std::string& value) {
  if (value.empty() || value[0] == '-') return false;
  for (unsigned char c : value)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

std::string Trimmed(const std::string& text) {
  const char* space = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(space);
  std::string out = text.substr(begin, end - begin + 1);
  if (out.size() > kFailureTextBytes) out.resize(kFailureTextBytes);
  return out;
}

}  // namespace

std::string recognitionLanguages(const base::ClassicObject& arguments) {
  static const RE2 kTag("[A-Za-z]{2,8}(-[A-Za-z0-9]{1,8})*");
  const base::ClassicValue* languages = arguments.Find("languages");
  if (languages == nullptr || languages->AsArray() == nullptr) return "de-DE,en-US";
  std::string joined;
  for (const base::ClassicValue& v : *languages->AsArray()) {
    const std::string* tag = v.AsString();
    if (tag == nullptr || !RE2::FullMatch(*tag, kTag)) continue;
    if (!joined.empty()) joined += ",";
    joined += *tag;
  }
  return joined;
}

OperationResult ScreenRecognizer::recognizeScreen(const base::ClassicObject& arguments,
                                                  const std::string& workspace) {
  const base::ClassicValue* input = arguments.Find("input_path");
  const base::ClassicValue* frame = arguments.Find("frame_id");
  if (input == nullptr || input->AsString() == nullptr || input->AsString()->empty() ||
      frame == nullptr || frame->AsString() == nullptr || !PlainArgument(*frame->AsString()))
    return std::unexpected(Failed("OCR image path or frame ID is missing"));
  auto absolute = AbsolutePath(*input->AsString());
  if (!absolute) return std::unexpected(Failed("OCR image path is invalid"));
  auto image = ResolvePath(*absolute);
  if (!image) return std::unexpected(Failed("OCR image cannot be canonicalized"));
  auto captures = ResolvePath(JoinPath(workspace, "captures"));
  if (!captures) return std::unexpected(Failed("capture workspace cannot be canonicalized"));
  if (!StaysInside(RelativePath(*captures, *image)))
    return std::unexpected(Failed("OCR image escapes the capture workspace"));
  struct stat st{};
  if (::stat(image->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Failed("OCR image is not a regular capture"));
  if (adapter_.empty())
    return std::unexpected(protocolError{"OCR_UNAVAILABLE", "native bundle root is unavailable"});
  if (::stat(adapter_.c_str(), &st) != 0)
    return std::unexpected(protocolError{"OCR_UNAVAILABLE", "Windows OCR adapter is missing"});

  std::vector<std::string> argv = {adapter_,
                                   "-InputPath",
                                   *image,
                                   "-FrameId",
                                   *frame->AsString(),
                                   "-Languages",
                                   recognitionLanguages(arguments)};
  const base::ClassicValue* roi = arguments.Find("roi");
  if (roi != nullptr && !roi->IsNull()) {
    auto json = base::WriteClassicJSON(*roi);
    if (!json) return std::unexpected(Failed("OCR ROI cannot be encoded"));
    argv.push_back("-RoiJson");
    argv.push_back(*json);
  }

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return std::unexpected(Failed(std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = 0;
  {
    // Started and registered under the lock, so that EndSession kills it.
    std::lock_guard lock(mu_);
    rc = ended_ ? ECANCELED : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    if (rc == 0) running_.insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return std::unexpected(Failed(Trimmed(SystemError("fork/exec", adapter_, rc).Message())));
  }

  std::string output;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < kKeptOutputBytes) output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    running_.erase(pid);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected(Failed(Trimmed(output)));
  auto object = base::ReadClassicObject(output);
  if (!object) return std::unexpected(Failed("Windows OCR returned invalid JSON"));
  return *object;
}

void ScreenRecognizer::EndSession() {
  std::lock_guard lock(mu_);
  ended_ = true;
  // Still registered means not yet reaped, so the group id is not reused.
  for (pid_t pid : running_) ::kill(-pid, SIGKILL);
}

}  // namespace platformhost
