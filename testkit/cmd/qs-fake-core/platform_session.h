// The fake core of a Mobile platform session: qs-fake-core started by the
// platform host in the packaged interpreter's place,
//
//   runtime/bin/python3 -s -S CORE --session-file FILE --customer-window
//
// It reads the native session file FILE and requires "companion_build" (its
// five strings) and "mobile_product_host" (executable, native_manifest,
// realm, display_name, direct_lan_enabled, exit_policy); says hello to the
// platform host of "platform_host"; optionally confirms a secure channel
// (below); captures the display once into "captures/session-1.png" of the
// session's workspace on a second connection; then starts the companion's
// `mobile-product-host` with the block's values, the descriptor's
// "session_id", a platform host file {"endpoint","token","session_id"}
// (0600, beside FILE, removed at the end) and the session file's directory
// as session root, with the lane (the host's standard input and output) on a
// Unix socket it connects to. It waits for the host and exits 0 when the
// host did, 1 otherwise, 3 on a session file it refuses.
//
// Behaviour: the file named by the session file's "fake_core_behaviour"
// member, "name=value" lines (the platform host passes no test variable):
//   lane_socket=PATH        the Unix socket the lane is relayed to
//   epoch_file=PATH         the host's --control-epoch-file
//   mobile_release=TEXT     the host's --mobile-product-release
//   trust_file=PATH, mailbox_url=URL, consent_behaviour=PATH
//                           the host's QS_LOOPBACK_TRUST_FILE,
//                           QS_LOOPBACK_MAILBOX_URL and
//                           QS_FAKE_CONSENT_DIALOG_BEHAVIOUR
//   confirm_code=CODE       first asks "secure_channel.confirm" with CODE
//                           (exit policy the block's); while the box is
//                           shown (xdotool finds its window) captures and
//                           recognises the display on a second connection
//                           (again, up to 20 times, until the text holds
//                           CODE: the box may not be drawn yet), writes "qs-fake-core: confirmation
//                           box read" on standard error and waits for the answer; a refusal ends
//                           the core with status 1
//   record=PATH             lines "pid=N" (its own), "host_pid=N", "platform_port=N",
//                           "ocr=TEXT", "confirmed=BOOL", "capture=LINE"
// Every step's outcome goes to standard error as "qs-fake-core: ..." lines.
#pragma once

#include <string>

namespace fakecore {

int RunPlatformSession(const std::string& corePath, const std::string& sessionFile);

}  // namespace fakecore
