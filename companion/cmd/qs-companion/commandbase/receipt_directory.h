// The folder signed connection receipts are written into: "Telvora" in the
// user's "Downloads", the home directory joined with "Downloads" (not the
// desktop's configured downloads directory, so the person finds receipts in
// the same place on every system). Computed afresh for every attempt; nothing
// is created here (the receipt writer makes the folder with its first
// receipt).
#pragma once

#include "companion/cspsessionhosts/product_run_config.h"

#include <string>
#include <string_view>

#include "base/error.h"

namespace commandbase {

inline const base::FixedError ErrDownloadsUnavailable{"Downloads directory unavailable"};

// `home` joined with "Downloads", cleaned. Error: ErrDownloadsUnavailable for
// an empty or relative home.
base::Result<std::string> userDownloadsDirectoryOf(std::string_view home);

// The downloads path of `home` joined with "Telvora"; the downloads path must
// be absolute and clean. Error: ErrDownloadsUnavailable.
base::Result<std::string> productConnectionReceiptDirectoryOf(std::string_view home);

// The same for the current user's home directory (platform::HomeDirectory).
base::Result<std::string> userDownloadsDirectory();
base::Result<std::string> productConnectionReceiptDirectory();

// A copy of `config` writing its receipts into the folder of `home` (the
// current user's home for the one-argument form), set through the
// configuration's own setter. Errors: ErrDownloadsUnavailable, the setter's
// cspsessionhosts::ErrConnectionReceiptDirectory; on failure `config`
// is not to be run.
base::Result<cspsessionhosts::ProductRunConfig> withProductConnectionReceiptDirectoryOf(
    const cspsessionhosts::ProductRunConfig& config, std::string_view home);
base::Result<cspsessionhosts::ProductRunConfig> withProductConnectionReceiptDirectory(
    const cspsessionhosts::ProductRunConfig& config);

}  // namespace commandbase
