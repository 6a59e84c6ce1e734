// The controller's end of an application channel served by the real
// application server, for the registry setup run tests: the server runs on
// a task of its own and its registry setup requests reach the package's
// handler. Tests only.
#pragma once

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace cspapplication {
class Server;
struct RegistrySetupRequest;
}  // namespace cspapplication
namespace testkit {
class ApplicationController;
}

namespace csplocalpackage::testing_util {

// Each request goes out under its own identifier and is answered when its
// response is read, so several may wait at once.
class ServedController {
 public:
  ServedController(std::shared_ptr<cspapplication::Server> server,
                   std::unique_ptr<testkit::ApplicationController> c);
  ~ServedController();
  base::Result<std::string> call(const cspapplication::RegistrySetupRequest& r);
  // The controller hangs up: the server ends the channel.
  void end();

 private:
  void readAnswers();

  std::shared_ptr<cspapplication::Server> server_;
  std::unique_ptr<testkit::ApplicationController> controller_;
  std::future<base::Error> served_;
  std::thread reader_;
  std::mutex mu_;
  bool ended_ = false;
  int next_ = 0;
  std::map<std::string, std::promise<base::Result<std::string>>> waiting_;
};

}  // namespace csplocalpackage::testing_util
