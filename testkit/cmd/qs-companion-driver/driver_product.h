// The driver's product mode: product attempts over the package, one
// prepared connection and one run at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "companion/cspcompanionrecords/maintenance_instant.h"

namespace cspsessionhosts {
struct ProductRunConfig;
}  // namespace cspsessionhosts

namespace csplocalpackage {
class LocalPackage;
}  // namespace csplocalpackage

namespace linkapi {
class Caller;
}  // namespace linkapi

namespace qsdriver {

class Commands;

// Product attempts: one prepared connection and one run at a time, the run
// on a task of its own so that commands (answers above all) keep coming.
class ProductAttempts {
 public:
  ProductAttempts(csplocalpackage::LocalPackage& pkg, std::shared_ptr<Commands> commands,
                  std::shared_ptr<linkapi::Caller> caller,
                  cspcompanionrecords::MaintenanceInstant consentAt);
  ~ProductAttempts();

  // The consent's grant digest (the same for every run's configuration).
  base::Result<std::string> GrantDigest() const;

  void Prepare();

  void Run();

  // Ends a run under way and waits for it.
  void Stop();

 private:
  base::Result<cspsessionhosts::ProductRunConfig> Config() const;

  csplocalpackage::LocalPackage& pkg_;
  std::shared_ptr<Commands> commands_;
  std::shared_ptr<linkapi::Caller> caller_;
  cspcompanionrecords::MaintenanceInstant consentAt_;
  // The runs' context, ended by Stop.
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  bool running_ = false;
  std::thread runner_;
};

}  // namespace qsdriver
