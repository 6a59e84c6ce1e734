// A controller over a companion's direct LAN listener, step by step as a
// controller program plays it: the LAN bootstrap ("lan_join") with the
// companion's ID and LAN password, the Join and enrolment on the bootstrap's
// stream, and the Login on a new connection, after which its application
// channel carries calls. The end-to-end roads and the qs-fake-controller
// program share it. Not thread-safe: one task drives one controller.
//
//   testkit::LANController c;
//   testkit::NameLANController(trust, c, "controller-a", 987654321, "Service laptop", nowMS);
//   std::unique_ptr<cspcarrier::Conn> stream;
//   if (auto err = testkit::BootstrapLANController(ctx, trust, c, std::move(conn), id, password,
//   stream)) ... if (auto err = testkit::JoinAndEnrolLANController(trust, c, *stream)) ... auto app
//   = testkit::LoginLANController(trust, c, dial);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspidentity/binding.h"
#include "companion/cspwire/join.h"
#include "testkit/application_controller.h"
#include "testkit/enroll_agent.h"
#include "testkit/join_agent.h"
#include "testkit/trust_factory.h"

namespace testkit {

// The enrolment password the controllers choose.
inline constexpr std::string_view kLANControllerEnrollPassword = "correct horse";

// A controller: its factory key, its binding and, once it bootstrapped, the
// companion's binding and its Join intent; once it joined, its Join and
// enrolment.
struct LANController {
  std::string keyName;
  cspidentity::Binding binding;
  cspidentity::Binding companion;
  cspwire::JoinIntentBody intent;
  std::optional<JoinAgent> join;
  std::unique_ptr<EnrollAgent> enroll;
};

// The wall clock's Unix milliseconds.
std::uint64_t LANControllerNowMS();

// Names `c` with the factory key `keyName` and an agent binding in
// "test.realm" for `account`, issued a day before `nowMS`.
void NameLANController(TrustFactory& trust, LANController& c, std::string keyName,
                       std::uint64_t account, std::string_view displayName, std::uint64_t nowMS);

// The LAN bootstrap of `c` on `conn` ("lan_join" with the listener's
// `computerID` and `password`): the companion's identity from its answer
// (checked against `computerID`) into c.companion, c's Join intent asking
// for `grantDigest` (the companion's maintenance grant), and the bootstrap's
// stream for the Join in `stream`. The first error, or none.
base::Error BootstrapLANController(const base::Context& ctx, TrustFactory& trust, LANController& c,
                                   std::unique_ptr<cspcarrier::Conn> conn,
                                   const std::string& computerID, const std::string& password,
                                   base::ByteView grantDigest,
                                   std::unique_ptr<cspcarrier::Conn>& stream);

// The Join of `c` (its intent set) to its ready acknowledgement and then its
// enrolment with kLANControllerEnrollPassword, both over `stream`. `keyed`,
// when given, gets the Join's security code as soon as it is known (before
// the companion asks its person). The first error, or none.
base::Error JoinAndEnrolLANController(TrustFactory& trust, LANController& c,
                                      cspcarrier::Conn& stream,
                                      const std::function<void(const std::string&)>& keyed = {});

// Reads a direct LAN Join's `stream` until the companion ends it, its sign
// that the Join is through: until it has committed the enrolment's
// acknowledgement, a Login finds the acknowledgement window open and is
// refused. An error when the stream is still open after `bound`, which is
// there only for a broken run.
base::Error AwaitJoinEnd(cspcarrier::Conn& stream,
                         std::chrono::seconds bound = std::chrono::seconds(60));

// A Login of enrolled `c` to its commit on a connection from `dial`: the
// application controller on that connection. The companion may still be
// finishing the Join's last steps when the first Login arrives right after
// the enrolment; a Login it closed before its first frame is tried again on
// a new connection (up to three in all), as a controller would.
base::Result<std::unique_ptr<ApplicationController>> LoginLANController(
    TrustFactory& trust, LANController& c,
    const std::function<std::unique_ptr<cspcarrier::Conn>()>& dial);

}  // namespace testkit
