// The product controllers' steps over the companion's direct LAN listener:
// the Join with its enrolment, answered by the consent dialog, and the Login
// on a new connection.
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "companion/cmd/qs-companion/e2e/lan_controller_steps.h"
#include "companion/cmd/qs-companion/e2e/product_controllers_scene.h"
#include "companion/cspcarrier/conn.h"
#include "testkit/application_controller.h"
#include "testkit/lan_controller.h"
#include "testkit/login_driver.h"

namespace qscompanion::e2e::product_controllers {

void ProductControllers::JoinAndEnrol(
    TerminalSession& s, Controller& c, cspcarrier::Conn& stream, std::size_t mark,
    const std::function<void(TerminalSession&, std::size_t)>& answer) {
  auto joined = std::async(std::launch::async,
                           [&] { return qscompanion::e2e::JoinAndEnrol(trust_, c, stream); });
  answer(s, mark);
  const base::Error err = joined.get();
  EXPECT_FALSE(err) << err.Message() << "\n"
                    << s.Output() << "\nregistry: " << RegistryChange("log");
  if (!err) c.sas = c.join->SAS();
}

void ProductControllers::JoinOverLAN(TerminalSession& s, const ConsoleLANDetails& lan,
                                     Controller& c) {
  std::unique_ptr<cspcarrier::Conn> stream;
  ASSERT_NO_FATAL_FAILURE(BootstrapOverLAN(
      trust_, c, DialLoopback(lan.port), lan.computerID, lan.password, [&] { return s.Output(); },
      stream));
  const std::size_t mark = s.Output().size();
  const long before = DialogRequests();
  JoinAndEnrol(s, c, *stream, mark, [&](TerminalSession&, std::size_t) { ReleaseDialog(); });
  const base::Error ended = testkit::AwaitJoinEnd(*stream);
  EXPECT_FALSE(ended) << ended.Message() << "\n" << s.Output();
  (void)stream->Close();
  ExpectDialogDecided(s, mark, before, c.sas);
}

std::unique_ptr<testkit::ApplicationController> ProductControllers::LoginOverLAN(TerminalSession& s,
                                                                                 int port,
                                                                                 Controller& c,
                                                                                 bool prompted) {
  std::unique_ptr<cspcarrier::Conn> conn;
  std::optional<testkit::LoginDriver> login;
  const std::size_t mark = s.Output().size();
  const long before = DialogRequests();
  auto committed = std::async(std::launch::async, [&] {
    return LoginToCommit(
        trust_, c, [&] { return DialLoopback(port); }, conn, login);
  });
  if (prompted) ReleaseDialog();
  auto outcome = committed.get();
  EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error().Message()) << "\n"
                                   << s.Output();
  if (!outcome || !outcome->committed) return nullptr;
  // Asked for after a restart only: the Join's approval covers the first
  // Login.
  if (prompted) {
    ExpectDialogDecided(s, mark, before, "");
  } else {
    EXPECT_EQ(DialogRequests(), before) << ReadAll(dialogLog_);
  }
  return std::make_unique<testkit::ApplicationController>(std::move(conn), login->TakeChannel());
}

}  // namespace qscompanion::e2e::product_controllers
