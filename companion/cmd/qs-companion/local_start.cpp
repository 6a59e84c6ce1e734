// The local portable start: the menu, the passphrase without echo and, on a
// first start, the realm and display name, then the package.
#include <sys/stat.h>

#include <string>

#include "companion/cmd/qs-companion/build_identity.h"
#include "companion/cmd/qs-companion/commands.h"
#include "companion/cmd/qs-companion/nativepackage/native_package.h"
#include "companion/internal/platform/console.h"
#include "companion/internal/platform/path.h"
#include "companion/portableroot/portableroot.h"

namespace qscompanion {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool IsQuit(std::string_view line) {
  const std::string_view t = Trim(line);
  return t == "q" || t == "Q";
}

// A first start when "data" or "data/vault" cannot be looked up (links not
// followed).
bool FirstStart(const std::string& root) {
  struct stat st {};
  const std::string data = platform::JoinPath(root, "data");
  return ::lstat(data.c_str(), &st) != 0 ||
         ::lstat(platform::JoinPath(data, "vault").c_str(), &st) != 0;
}

}  // namespace

base::Error runTTY(int input, FdOutput& out, std::string_view manifestPath,
                   const LocalStartOpener& open) {
  LineReader reader(input);
  out << "Telvora Companion \u2014 local portable start\n";
  printBuildIdentity(out);
  out << "1  Unlock/start locally\n"
      << "Q  Quit without starting\n"
      << "> " << std::flush;
  base::Result<std::string> choice = reader.ReadLine();
  if (!choice) return choice.error();
  if (IsQuit(*choice)) return {};
  if (Trim(*choice) != "1") return ErrNoConnectionStarted;

  base::Result<std::string> root = portableroot::Current();
  if (!root) return root.error();
  if (!manifestPath.empty()) {
    const std::string_view artifactSet = buildIdentity().artifactSet;
    if (!nativepackage::validProductSHA256(artifactSet)) return ErrConsoleManifestRequired;
    auto verified = nativepackage::verifyProductNativePackage(manifestPath, artifactSet);
    if (!verified) return verified.error();
  }

  LocalStartAnswers answers;
  answers.packageRoot = *root;
  answers.firstStart = FirstStart(*root);

  out << "Vault passphrase: " << std::flush;
  base::SecretBytes passphrase;  // wiped on every way out
  base::Error readErr = platform::WithoutEcho(input, [&]() -> base::Error {
    base::Result<base::SecretBytes> line = reader.ReadSecretLine();
    if (!line) return line.error();
    passphrase = std::move(*line);
    return {};
  });
  out << "\n" << std::flush;
  if (readErr) return readErr;
  answers.passphrase = &passphrase;

  if (answers.firstStart) {
    out << "Identity realm (for example companion.example.org): " << std::flush;
    base::Result<std::string> realm = reader.ReadLine();
    if (!realm) return realm.error();
    out << "Companion display name: " << std::flush;
    base::Result<std::string> name = reader.ReadLine();
    if (!name) return name.error();
    answers.realm = std::move(*realm);
    answers.displayName = std::move(*name);
  }

  if (!open) return ErrLocalStartUnavailable;
  base::Result<std::unique_ptr<OpenedLocalCompanion>> opened = open(answers, out);
  if (!opened) return opened.error();
  // The temporary OPAQUE console that a manifest start runs is not part of
  // this build.
  if (!manifestPath.empty()) return ErrLocalStartUnavailable;

  out << "Local stop: type Q and Return. No controller is authorized by this start alone.\n"
      << std::flush;
  for (;;) {
    base::Result<std::string> line = reader.ReadLine();
    if (!line) return line.error();
    if (IsQuit(*line)) return {};
  }
}

}  // namespace qscompanion
