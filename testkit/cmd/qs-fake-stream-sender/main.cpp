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
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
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
      if (const auto* c = offer->AsObject()->Find("codec"); c && c->AsString()) codec = *c->AsString();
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
  Record("eof");
  if (Get("ignore-eof") == "1") WaitForever();
  return std::stoi(Get("exit", "0"));
}
