#include "companion/csplocalpackage/registry_setup_served_controller_testing.h"

#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "companion/cspapplication/envelope.h"
#include "companion/cspapplication/registry_setup.h"
#include "companion/cspapplication/server.h"
#include "testkit/application_controller.h"
#include "testkit/trust_factory.h"

namespace csplocalpackage::testing_util {
namespace {

// The request as a controller writes it.
std::string SetupPayload(const cspapplication::RegistrySetupRequest& r) {
  const auto quoted = [](std::string_view text) { return testkit::TrustFactory::JSONText(text); };
  std::string out = "{" + quoted("action") + ":" + quoted(r.Action) + "," + quoted("setup_id") +
                    ":" + quoted(r.SetupID);
  if (r.Action == "prepare") out += "," + quoted("public_registry") + ":" + r.PublicRegistry.Text;
  if (r.Action == "authorize") out += "," + quoted("grant") + ":" + quoted(r.Grant);
  return out + "}";
}

}  // namespace

ServedController::ServedController(std::shared_ptr<cspapplication::Server> server,
                                   std::unique_ptr<testkit::ApplicationController> c)
    : server_(std::move(server)), controller_(std::move(c)) {
  served_ = std::async(std::launch::async,
                       [s = server_] { return s->Serve(base::Context::Background()); });
  reader_ = std::thread([this] { readAnswers(); });
}

ServedController::~ServedController() {
  end();
  reader_.join();
  (void)served_.get();
}

base::Result<std::string> ServedController::call(const cspapplication::RegistrySetupRequest& r) {
  std::future<base::Result<std::string>> answer;
  std::string id;
  {
    std::lock_guard lock(mu_);
    if (ended_) return base::Fail("channel ended");
    id = "setup-" + std::to_string(++next_);
    answer = waiting_[id].get_future();
    const std::string payload = SetupPayload(r);
    if (controller_->SendRequest(id, cspapplication::MethodRegistrySetup,
                                 base::AsBytes(payload))) {
      waiting_.erase(id);
      return base::Fail("request not sent");
    }
  }
  return answer.get();
}

void ServedController::end() {
  std::lock_guard lock(mu_);
  controller_->Close();
}

void ServedController::readAnswers() {
  while (true) {
    auto m = controller_->Read();
    std::lock_guard lock(mu_);
    if (!m) {
      ended_ = true;
      for (auto& [id, promise] : waiting_) promise.set_value(base::Fail(m.error()));
      waiting_.clear();
      return;
    }
    auto it = waiting_.find(m->RequestID);
    if (it == waiting_.end()) continue;
    if (m->Kind == cspapplication::KindResponse)
      it->second.set_value(std::string(base::AsString(m->Payload)));
    else if (m->ErrorCode == "SERVICE_UNAVAILABLE")
      it->second.set_value(base::Fail(cspapplication::ErrRegistrySetup));
    else
      it->second.set_value(base::Fail("application error " + m->ErrorCode));
    waiting_.erase(it);
  }
}

}  // namespace csplocalpackage::testing_util
