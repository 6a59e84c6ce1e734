// The developer page's sections for the connection lifecycle and the pinned
// curl card, written with the page's escaping writer (developer_page_writer.h)
// at their places in the page: the exit-policy choice and the security relay
// field in the unlock form before the vault passphrase, the lifecycle section
// before the stop form, the curl card at the end of the body. Every value
// from the page data goes through the writer's escaping.
#pragma once

#include "companion/cmd/qs-companion/companiongui/developer_page_writer.h"

namespace companiongui {

// The unlock form's exit-policy choice ("wait" selected) and its incoming
// security relay field with its note.
void writeExitPolicyChoice(htmlWriter& w);
void writeSecurityRelayField(htmlWriter& w);

// The lifecycle section, only while the product session is enabled: the
// chosen rule, the authenticated connections and whether new ones are
// parked; with another mode active its warning and no form, else the park
// or the resume form.
void writeConnectionLifecycle(htmlWriter& w, const developerPageData& d);

// The pinned-curl card, only while the curl mode is enabled: the running
// session's guide, status, pending decisions and its issue and revoke forms,
// or the start form.
void writeProductCurlCard(htmlWriter& w, const developerPageData& d);

}  // namespace companiongui
