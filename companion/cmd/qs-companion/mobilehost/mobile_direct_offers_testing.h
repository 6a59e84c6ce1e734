// What the direct offers tests share (tests only): confirmations that refuse
// every candidate and a whole file's contents.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"
#include "companion/cspsessionhosts/product_run_config.h"

namespace mobilehost::testing_util {

// Confirmations that refuse every candidate.
base::Result<cspsessionhosts::MaintenanceConfirmations> refuseAll(
    cspcompanionrecords::MaintenanceInstant, cspcompanionrecords::MaintenanceInstant);

std::string readFile(const std::filesystem::path& path);

}  // namespace mobilehost::testing_util
