// qs-companion-loopback: the companion program of test builds for end-to-end
// roads on loopback. It is qs-companion's library and entry point with two
// test settings read from its environment before anything starts:
//   QS_LOOPBACK_TRUST_FILE   the embedded product values ("name=value" lines,
//                            as the trust factory writes them); the set must
//                            be of channel "test" and verify for the role
//                            "qs-companion", else the program stops at start.
//   QS_LOOPBACK_MAILBOX_URL  the default wormhole rendezvous server; only a
//                            "ws://" address on a loopback host.
// Without a variable its build setting holds. Never installed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/cmd/qs-companion/commands.h"
#include "companion/cspcompanionruntime/testing/embedded_product_values.h"
#include "companion/cspproducttrust/embedded_trust.h"
#include "companion/cspwormhole/send_testing.h"

namespace {

int refuse(const char* why) {
  std::fprintf(stderr, "qs-companion-loopback: %s\n", why);
  return 2;
}

// "ws://HOST:PORT/..." with HOST 127.0.0.1, [::1] or localhost and a port.
bool loopbackMailbox(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) return false;
  std::string_view rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  for (std::string_view host : {std::string_view("127.0.0.1:"), std::string_view("[::1]:"),
                                std::string_view("localhost:")}) {
    if (!authority.starts_with(host)) continue;
    std::string_view port = authority.substr(host.size());
    if (port.empty() || port.size() > 5) return false;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + unsigned(c - '0');
    }
    return value >= 1 && value <= 65535;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* mailbox = std::getenv("QS_LOOPBACK_MAILBOX_URL")) {
    if (!loopbackMailbox(mailbox))
      return refuse("QS_LOOPBACK_MAILBOX_URL must be a loopback ws:// address");
    cspwormhole::testing::SetDefaultRendezvousURL(mailbox);
  }
  const char* file = std::getenv("QS_LOOPBACK_TRUST_FILE");
  if (file == nullptr) return qscompanion::companionMain(argc, argv);
  const auto trust = cspcompanionruntime::testing::EmbeddedProductTrustFile::Read(file);
  if (!trust) return refuse("unreadable trust file");
  const cspproducttrust::EmbeddedProductValues values = trust->Values();
  if (values.Channel != "test") return refuse("the trust file's channel is not \"test\"");
  if (!cspproducttrust::VerifyEmbedded(values.Profile, values.BuildID, values.Channel,
                                       "qs-companion")) {
    return refuse("the trust file's set is not for \"qs-companion\"");
  }
  cspcompanionruntime::testing::ScopedEmbeddedProductValues scope(values);
  return qscompanion::companionMain(argc, argv);
}
