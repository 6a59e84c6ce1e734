#include "platformhost/standalone.h"

#include <sys/stat.h>

#include "platformhost/child.h"

namespace platformhost {
namespace {

bool RegularNotLink(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

base::Error startStandaloneProduct(const PackageLayout& package) {
  if (!RegularNotLink(package.companion) || !RegularNotLink(package.manifest))
    return ErrStandaloneUnavailable;
  return RunAndWaitInherited(
      {package.companion, "product-window", "--native-manifest", package.manifest});
}

void reportStandaloneFailure(const base::Error& err, MessageBox& box) {
  box.ShowError(kDisplayName,
                "Telvora Companion konnte nicht gestartet oder erneut geöffnet werden. Bitte "
                "versuchen Sie es "
                "erneut.\n\nTechnischer Hinweis: " +
                    err.Message());
}

}  // namespace platformhost
