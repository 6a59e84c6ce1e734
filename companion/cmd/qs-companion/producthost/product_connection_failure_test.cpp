#include "companion/cmd/qs-companion/producthost/product_connection_failure.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/context.h"
#include "companion/cmd/qs-companion/instancelease/instance_lease.h"
#include "companion/cspcarrier/conn.h"
#include "companion/cspcarrier/tcp.h"
#include "companion/cspcarrier/tls_conn.h"
#include "companion/cspcompanionrecords/product_failure.h"
#include "companion/cspconnectioninfo/clock_validity.h"
#include "companion/cspjoinruntime/join.h"
#include "companion/cspregistryv2/challenge_failure.h"
#include "companion/cspregistryv2/time_reference_error.h"
#include "companion/internal/platform/system_error.h"

namespace producthost {
namespace {

const std::string kDefault =
    "Connection could not be securely prepared. Retry; no security check has been bypassed.";

base::Error Deep(base::Error err, int levels) {
  for (int i = 1; i < levels; ++i) err = base::Wrap(err, "layer " + std::to_string(i));
  return err;
}

// A refused dial on loopback: a socket bound to a port but not listening
// owns the port and answers every connect with a reset.
base::Error RefusedDial() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  cspcarrier::NetAddress address;
  address.ip.family = cspconnectioninfo::IPFamily::kIPv4;
  address.ip.bytes[0] = 127;
  address.ip.bytes[3] = 1;
  address.port = ntohs(sa.sin_port);
  auto conn = cspcarrier::DialTCP(base::Context::Background(), address);
  ::close(fd);
  EXPECT_FALSE(conn);
  return conn ? base::Error() : conn.error();
}

TEST(ProductConnectionFailureTest, RulesAndTablesInOrder) {
  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  const Case cases[] = {
      {"lease refusal, wrapped",
       base::Wrap(instancelease::ErrMobileStartNeedsParked, "mobile start"),
       "Another Companion is still active on this computer. Use that session, or end it locally "
       "before starting a new one from Mobile. No existing session was replaced."},
      {"time network", cspregistryv2::newTimeReferenceError("network"),
       "Connection blocked: fresh Registry time could not be reached. Check the network and "
       "Registry availability, then retry."},
      {"time cancelled", base::Wrap(cspregistryv2::newTimeReferenceError("cancelled"), "x"),
       "Connection preparation cancelled before fresh Registry time was acquired."},
      {"time local clock", cspregistryv2::newTimeReferenceError("local_clock"),
       "Connection blocked: the local continuous timer is unavailable. Restart the app; changing "
       "the device's displayed time is not a remedy."},
      {"time other kind", cspregistryv2::newTimeReferenceError("odd"),
       "Connection blocked: a fresh authenticated Registry time reference could not be prepared. "
       "Retry."},
      {"time error over a deadline",
       base::Join({cspregistryv2::newTimeReferenceError("freshness"), base::ErrDeadlineExceeded}),
       "Connection blocked: the Registry time exchange exceeded its safe lifetime or its local "
       "timer became unreliable. Retry with a fresh request."},
      {"relay proof not yet valid", cspconnectioninfo::ClockValidity(true, false),
       "Connection blocked: the authenticated Relay proof is not yet active at the verified "
       "connection time. Prepare a fresh connection using Registry time; the device clock does "
       "not need to be synchronized."},
      {"invitation expired", base::Wrap(cspconnectioninfo::ClockValidity(false, true), "x"),
       "Connection blocked: the signed connection invitation has expired. Prepare a fresh "
       "connection."},
      {"join authentication",
       base::Wrap(
           cspjoinruntime::NewAuthenticationFailure(cspjoinruntime::AuthenticationResponseRejected),
           "x"),
       "Pairing blocked: the Registry identity response did not pass signature, binding or "
       "validity checks."},
      {"join authentication other kind", cspjoinruntime::NewAuthenticationFailure(0),
       "Pairing blocked: the identity check could not be completed."},
      {"pairing", cspcompanionrecords::newProductPairingFailure("stream_closed"),
       "Pairing stopped: the connection closed before the next protocol message."},
      {"pairing other", cspcompanionrecords::newProductPairingFailure("odd"),
       "Pairing could not be securely completed."},
      {"stage relay_open",
       base::Wrap(cspcompanionrecords::newProductConnectionStageError("relay_open"), "x"),
       "Connection blocked: the Relay did not accept the authenticated Companion channel."},
      {"stage server", cspcompanionrecords::newProductConnectionStageError("server"), kDefault},
      {"certificate", base::Wrap(cspcarrier::ErrTLSCertificate, "registry"),
       "Connection blocked: the server certificate could not be verified."},
      {"deadline", base::Wrap(base::ErrDeadlineExceeded, "registry"),
       "Connection preparation timed out. Check the network and retry."},
      {"refused dial", base::Wrap(RefusedDial(), "registry"),
       "Registry or Relay could not be reached. Check the network and retry."},
      {"file-system failure", base::Wrap(platform::SystemFailure("openat", ENOENT), "state"),
       kDefault},
      {"challenge stage",
       cspregistryv2::newChallengeFailure("response_http_roundtrip_tls", base::Error()),
       "Connection preparation blocked [PRODUCER_CHALLENGE_HTTP_TLS]. No security check has been "
       "bypassed."},
      {"exact text", base::Error::New("Companion Registry time not acquired"),
       "Connection blocked: fresh authenticated Registry time is unavailable. Retry; if this "
       "persists, check Registry reachability and its time synchronization."},
      {"exact text wrapped is not table F",
       base::Wrap(base::Error::New("Registry Companion Relay trust unavailable"), "x"), kDefault},
      {"lease directory", instancelease::ErrInstanceDirectoryUnsafe,
       "Connection blocked: the local Companion state cannot be opened with private owner "
       "permissions. Check the Companion state directory for this user; do not disable the "
       "permission checks."},
      {"table F directory text",
       base::Error::New("Companion instance directory permissions are unsafe"),
       "Connection blocked: the local Companion state cannot be opened with private owner "
       "permissions. Check the Companion state directory for this user; do not disable the "
       "permission checks."},
      {"code 3 deep",
       Deep(base::Error::New("Companion connection issuance wall rollback rejected"), 3),
       "Connection preparation blocked [ISSUANCE_WALL_HIGHWATER_ROLLBACK]. No security check has "
       "been bypassed."},
      {"code 8 deep", Deep(base::Error::New("Companion connection issuance record rejected"), 8),
       "Connection preparation blocked [ISSUANCE_RECORD_REJECTED]. No security check has been "
       "bypassed."},
      {"code 9 deep",
       Deep(base::Error::New("Companion connection issuance wall rollback rejected"), 9), kDefault},
      {"code behind a join",
       base::Wrap(base::Join({base::Error::New("a"),
                              base::Error::New("Companion connection issuance record rejected")}),
                  "x"),
       kDefault},
      {"no error", base::Error(), kDefault},
  };
  for (const Case& c : cases) EXPECT_EQ(productConnectionFailureMessage(c.err), c.want) << c.name;
}

TEST(ProductConnectionFailureTest, RefusedDialKeepsItsText) {
  base::Error err = RefusedDial();
  EXPECT_EQ(err.Message(), "dial tcp: connect: Connection refused");
  EXPECT_EQ(platform::ErrnoOf(err), ECONNREFUSED);
}

TEST(ProductConnectionFailureTest, DiagnosticCodeWalksSingleCauses) {
  EXPECT_EQ(productPreparationDiagnosticCode(base::Error()), "");
  EXPECT_EQ(productPreparationDiagnosticCode(
                Deep(base::Error::New("portable Companion product ConnectionInfo rejected"), 2)),
            "PRODUCT_CONNECTION_INFO_REJECTED");
  EXPECT_EQ(productPreparationDiagnosticCode(base::Error::New("something else")), "");
}

TEST(ProductConnectionFailureTest, WritesOneLineOrNothing) {
  std::ostringstream none;
  writeProductConnectionFailure(none, base::Error());
  EXPECT_EQ(none.str(), "");
  std::ostringstream one;
  writeProductConnectionFailure(one, base::Wrap(base::ErrDeadlineExceeded, "x"));
  EXPECT_EQ(one.str(),
            "qs-companion: Connection preparation timed out. Check the network and retry.\n");
}

}  // namespace
}  // namespace producthost
