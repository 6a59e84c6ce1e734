// qs-fake-stream-sender: the packaged stream sender for tests, started by the
// media worker owner with the sender's command line:
//
//   qs-fake-stream-sender -private-worker -native-capture-binary CAPTURE
//
// (any command line is accepted and recorded). Its behaviour comes from a
// file of "name=value" lines: the one FAKE_STREAM_SENDER_CONFIG names, else
// "qs-stream-sender.conf" in the directory above the package root (two levels
// above the program, which a package holds as bin/qs-stream-sender), so a
// package's own files stay as verified.
//
//   record=PATH        append what it saw, one item a line: "argv=A", "env=E",
//                      "pid=N", "child=N", "command=LINE", "eof"; PATH may be
//                      a FIFO that the test reads as the lines come
//   before=LINE        a line written before the ready line (repeatable)
//   long-line=N        a line of N bytes written before the ready line
//   ready=no           never report ready (default: {"type":"ready"})
//   after=LINE         a line written after the ready line (repeatable)
//   answer=ok | wrong-codec | error | twice | none
//                      what a "start" command gets (default ok): an answer
//                      for the offer's codec, for the other codec, with a
//                      non-empty "error", a second answer when the next
//                      command ("ice") arrives, or nothing
//   connection=STATE   a "connection" event after the answer (repeatable)
//   ignore-eof=1       start a child that ignores the end of stdin too and
//                      record its pid, both before the ready line (so the
//                      child exists before anyone can stop the sender), and
//                      at the end of stdin wait forever
//   exit=N             the exit status at the end of stdin (default 0)
//   helpers=read       before the ready line, run the capture program it was
//                      handed (-native-capture-binary CAPTURE) as "CAPTURE 0 5"
//                      and the package's audio program (the file
//                      qs-wasapi-process-loopback beside this program, or
//                      audio=PATH) and read their first bytes: the Y4M header
//                      and its five frames, and one 3840-byte PCM block. It
//                      records "helper=PID" for each, "capture-header=LINE",
//                      "capture-frames=5" and "audio-bytes=3840", and reports
//                      ready only then; a helper that fails gives
//                      "helpers-failed=WHY" and exit status 1 instead. The
//                      helpers get DISPLAY, XDG_RUNTIME_DIR and the rest of
//                      this program's environment, stay in its process group
//                      and die with it (PR_SET_PDEATHSIG). The end of stdin
//                      (how the owner stops a worker) ends the audio program
//                      and waits for the capture program to end at its frame
//                      limit ("helper-exit=PID:STATUS", a signal as 128 + N).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/classic_json.h"

extern char** environ;

namespace {

std::multimap<std::string, std::string> config;
int recordFd = -1;
std::string secondAnswer;  // the codec of an answer owed to the next command

std::string Get(const std::string& key, const std::string& fallback = "") {
  auto it = config.find(key);
  return it == config.end() ? fallback : it->second;
}

std::vector<std::string> All(const std::string& key) {
  std::vector<std::string> out;
  for (auto [it, end] = config.equal_range(key); it != end; ++it) out.push_back(it->second);
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Record(const std::string& line) {
  if (recordFd >= 0) WriteAll(recordFd, line + "\n");
}

void Emit(const std::string& line) { WriteAll(1, line + "\n"); }

std::string ConfigPath(const char* argv0) {
  if (const char* env = std::getenv("FAKE_STREAM_SENDER_CONFIG")) return env;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string exe = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  for (int i = 0; i < 3; ++i) exe = exe.substr(0, exe.rfind('/'));
  return exe + "/qs-stream-sender.conf";
}

std::string Quoted(const std::string& text) {
  return base::WriteClassicJSON(base::ClassicValue::String(text)).value_or("\"\"");
}

void Answer(const std::string& codec, const std::string& error) {
  Emit(R"({"type":"answer","payload":{"sdp":"v=0 answer","codec":)" + Quoted(codec) +
       R"(,"hardware":false,"error":)" + Quoted(error) + "}}");
}

void Start(const base::ClassicObject& command) {
  std::string codec = "vp8";
  if (const auto* payload = command.Find("payload"); payload && payload->AsObject()) {
    if (const auto* offer = payload->AsObject()->Find("offer"); offer && offer->AsObject()) {
      if (const auto* c = offer->AsObject()->Find("codec"); c && c->AsString())
        codec = *c->AsString();
    }
  }
  const std::string mode = Get("answer", "ok");
  if (mode == "none") return;
  if (mode == "wrong-codec") {
    Answer(codec == "vp8" ? "vp9" : "vp8", "");
  } else if (mode == "error") {
    Answer(codec, "encoder unavailable");
  } else {
    Answer(codec, "");
    if (mode == "twice") secondAnswer = codec;
  }
  for (const std::string& state : All("connection"))
    Emit(R"({"type":"connection","payload":{"state":)" + Quoted(state) + "}}");
}

[[noreturn]] void WaitForever() {
  for (;;) ::pause();
}

// A helper program with its standard output on a pipe this program reads.
struct Helper {
  pid_t pid = -1;
  int out = -1;
};
std::vector<Helper> helpers;
std::thread audioDrain;

Helper StartHelper(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return {};
  }
  Record("helper=" + std::to_string(pid));
  return {pid, out[0]};
}

// Exactly `size` bytes from `fd` (fewer at its end).
std::string ReadBytes(int fd, std::size_t size) {
  std::string data(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, data.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  data.resize(done);
  return data;
}

// One line of at most `limit` bytes, without its line feed; "" when none.
std::string ReadLine(int fd, std::size_t limit) {
  std::string line;
  char c = 0;
  while (line.size() < limit) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return "";
    if (c == '\n') return line;
    line.push_back(c);
  }
  return "";
}

// The number after " <key>" in a Y4M header, or 0.
long HeaderNumber(const std::string& header, char key) {
  const std::string tag = std::string(" ") + key;
  const auto at = header.find(tag);
  return at == std::string::npos ? 0 : std::strtol(header.c_str() + at + 2, nullptr, 10);
}

// Why the helpers failed, or "" once both gave their first bytes.
std::string ReadHelpers(int argc, char** argv) {
  std::string capture;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "-native-capture-binary") capture = argv[i + 1];
  if (capture.empty()) return "no -native-capture-binary";
  std::string audio = Get("audio");
  if (audio.empty()) {
    char self[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "cannot find this program";
    const std::string exe(self, static_cast<std::size_t>(n));
    audio = exe.substr(0, exe.rfind('/')) + "/qs-wasapi-process-loopback";
  }
  const Helper video = StartHelper({capture, "0", "5"});
  if (video.pid <= 0) return "cannot start " + capture;
  helpers.push_back(video);
  const Helper sound = StartHelper({audio});
  if (sound.pid <= 0) return "cannot start " + audio;
  helpers.push_back(sound);

  const std::string header = ReadLine(video.out, 256);
  if (header.rfind("YUV4MPEG2 ", 0) != 0) return "no Y4M header from " + capture;
  Record("capture-header=" + header);
  const long width = HeaderNumber(header, 'W'), height = HeaderNumber(header, 'H');
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
    return "bad Y4M header " + header;
  const std::size_t frameBytes = static_cast<std::size_t>(width * height * 3 / 2);
  for (int frame = 0; frame < 5; ++frame) {
    if (ReadLine(video.out, 4096).rfind("FRAME", 0) != 0)
      return "no Y4M frame " + std::to_string(frame);
    if (ReadBytes(video.out, frameBytes).size() != frameBytes)
      return "short Y4M frame " + std::to_string(frame);
  }
  Record("capture-frames=5");
  if (ReadBytes(sound.out, 3840).size() != 3840) return "no PCM block from " + audio;
  Record("audio-bytes=3840");
  // The audio program goes on writing until it is stopped.
  audioDrain = std::thread([fd = sound.out] {
    char chunk[4096];
    while (::read(fd, chunk, sizeof chunk) > 0) {
    }
  });
  return "";
}

// Ends the audio program (SIGTERM), waits for the capture program, which
// ends by itself at its frame limit, and reaps both.
void StopHelpers() {
  if (helpers.size() == 2) ::kill(helpers[1].pid, SIGTERM);
  for (const Helper& h : helpers) {
    int status = 0;
    while (::waitpid(h.pid, &status, 0) < 0 && errno == EINTR) {
    }
    Record("helper-exit=" + std::to_string(h.pid) + ":" +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
  }
  if (audioDrain.joinable()) audioDrain.join();
  for (const Helper& h : helpers) ::close(h.out);
  helpers.clear();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::ifstream file(ConfigPath(argv[0]));
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) config.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  if (const std::string path = Get("record"); !path.empty())
    recordFd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  for (int i = 0; i < argc; ++i) Record(std::string("argv=") + argv[i]);
  for (char** e = environ; *e != nullptr; ++e) Record(std::string("env=") + *e);
  Record("pid=" + std::to_string(::getpid()));

  if (Get("ignore-eof") == "1") {
    ::signal(SIGHUP, SIG_IGN);
    const pid_t child = ::fork();
    if (child == 0) WaitForever();
    Record("child=" + std::to_string(child));
  }
  if (Get("helpers") == "read") {
    if (const std::string failed = ReadHelpers(argc, argv); !failed.empty()) {
      Record("helpers-failed=" + failed);
      std::fprintf(stderr, "qs-fake-stream-sender: %s\n", failed.c_str());
      for (const Helper& h : helpers) ::kill(h.pid, SIGKILL);
      StopHelpers();
      return 1;
    }
  }
  for (const std::string& line : All("before")) Emit(line);
  if (const std::string n = Get("long-line"); !n.empty()) Emit(std::string(std::stoul(n), 'x'));
  if (Get("ready", "yes") != "no") Emit(R"({"type":"ready"})");
  for (const std::string& line : All("after")) Emit(line);

  for (std::string line; std::getline(std::cin, line);) {
    Record("command=" + line);
    auto command = base::ReadClassicObject(line);
    if (!command) continue;
    const auto* type = command->Find("type");
    if (type && type->AsString() && *type->AsString() == "start") {
      Start(*command);
    } else if (!secondAnswer.empty()) {
      Answer(secondAnswer, "");
      secondAnswer.clear();
    }
  }
  StopHelpers();
  Record("eof");
  if (Get("ignore-eof") == "1") WaitForever();
  return std::stoi(Get("exit", "0"));
}
