#include "companion/cmd/qs-companion/commandbase/receipt_directory.h"

#include "companion/internal/platform/folders.h"
#include "companion/internal/platform/path.h"

namespace commandbase {

base::Result<std::string> userDownloadsDirectoryOf(std::string_view home) {
  if (home.empty() || home.front() != '/') return base::Fail(ErrDownloadsUnavailable);
  return platform::CleanPath(std::string(home) + "/Downloads");
}

base::Result<std::string> productConnectionReceiptDirectoryOf(std::string_view home) {
  base::Result<std::string> downloads = userDownloadsDirectoryOf(home);
  if (!downloads) return downloads;
  if (downloads->empty() || downloads->front() != '/' ||
      platform::CleanPath(*downloads) != *downloads) {
    return base::Fail(ErrDownloadsUnavailable);
  }
  return platform::JoinPath(*downloads, "Telvora");
}

base::Result<std::string> userDownloadsDirectory() {
  return userDownloadsDirectoryOf(platform::HomeDirectory());
}

base::Result<std::string> productConnectionReceiptDirectory() {
  return productConnectionReceiptDirectoryOf(platform::HomeDirectory());
}

base::Result<cspsessionhosts::ProductRunConfig> withProductConnectionReceiptDirectoryOf(
    const cspsessionhosts::ProductRunConfig& config, std::string_view home) {
  base::Result<std::string> directory = productConnectionReceiptDirectoryOf(home);
  if (!directory) return base::Fail(directory.error());
  return config.WithConnectionReceiptDirectory(*directory);
}

base::Result<cspsessionhosts::ProductRunConfig> withProductConnectionReceiptDirectory(
    const cspsessionhosts::ProductRunConfig& config) {
  return withProductConnectionReceiptDirectoryOf(config, platform::HomeDirectory());
}

}  // namespace commandbase
