#include "platformhost/entry.h"

#include <unistd.h>

#include <cstdio>

#include "platformhost/child.h"
#include "platformhost/paths.h"
#include "platformhost/standalone.h"

namespace platformhost {
namespace {

void Report(const char* prefix, const base::Error& err) {
  std::fprintf(stderr, "%s %s\n", prefix, err.Message().c_str());
  std::fflush(stderr);
}

int Standalone(const EntryServices& services) {
  auto root = executableRoot();
  base::Error err = root ? startStandaloneProduct(PackageLayout::At(*root)) : root.error();
  if (!err) return 0;
  reportStandaloneFailure(err, *services.box);
  return 2;
}

}  // namespace

int RunSession(const std::string& descriptorPath, bool console, const PackageLayout& package,
               const EntryServices& services) {
  auto session = readSession(descriptorPath);
  if (!session) {
    Report("Telvora:", session.error());
    return 2;
  }
  auto workspace = resolveSessionWorkspace(descriptorPath, *session);
  if (!workspace) {
    Report("Telvora:", workspace.error());
    return 2;
  }
  auto descriptorDirectory = AbsolutePath(DirectoryOf(descriptorPath));
  if (!descriptorDirectory) {
    Report("Telvora:", descriptorDirectory.error());
    return 2;
  }
  std::string token = randomToken(*services.random);
  auto listener = ListenLoopback();
  if (!listener) {
    Report("Telvora:", listener.error());
    return 2;
  }
  auto sessionFile =
      writeRuntimeSessionFromPackage(descriptorPath, *session, listener->port, token, package);
  if (!sessionFile) {
    ::close(listener->fd);
    Report("Telvora:", sessionFile.error());
    return 2;
  }

  ServeConfig config;
  config.token = token;
  config.sessionID = session->Find("session_id")->StringOr();
  config.sessionWorkspace = *workspace;
  config.descriptorDirectory = *descriptorDirectory;
  int status = 0;
  {
    PlatformService service(listener->fd, std::move(config), *services.handlers);
    if (base::Error err = service.Start()) {
      Report("Telvora:", err);
      status = 2;
    } else if (base::Error err = startSession(*sessionFile, *session, console, package)) {
      Report("Telvora core:", err);
      status = 2;
    }
    ::unlink(sessionFile->c_str());
    services.handlers->EndSession();
    service.Stop();
  }
  ::close(listener->fd);
  return status;
}

int Main(const std::vector<std::string>& args, const EntryServices& services) {
  if (args.empty()) return Standalone(services);
  if (args.size() == 3 && args[0] == "--schedule-owned-terminal-close") {
    std::fprintf(stderr,
                 "Telvora: owned Terminal close could not be scheduled: owned Terminal close is "
                 "macOS-only\n");
    return 2;
  }
  if (args.size() == 3 && args[0] == "--owned-terminal-close-worker") return 0;
  std::string path;
  bool console = false;
  if (args.size() == 1 && !args[0].empty()) {
    path = args[0];
  } else if (args.size() == 2 && args[0] == "--console" && !args[1].empty()) {
    path = args[1];
    console = true;
  } else {
    std::fprintf(stderr, "Telvora: private session descriptor required\n");
    return 2;
  }
  auto root = executableRoot();
  if (!root) {
    Report("Telvora:", root.error());
    return 2;
  }
  return RunSession(path, console, PackageLayout::At(*root), services);
}

}  // namespace platformhost
