// The fresh-agent guides: the one text the local person copies from the
// companion window to an automated agent that knows nothing about this
// system. It walks the agent through obtaining a connection, waiting for the
// local approval, discovering the operation catalog, running one harmless
// shell command and ending cleanly, with timing points it can report.
//
// Two guides exist, both headed "QS_AGENT_HAPPY_PATH_V1", plain text in
// line-feed-ended lines:
//   - the standalone guide, around the connection information copy text of a
//     prepared product connection; the agent connects with the command-line
//     link tool `VererodEdidoZizu` taken from the download catalog
//     (linkToolCatalogBase, a build setting);
//   - the curl guide, around a curl descriptor publication; the agent needs
//     nothing but the operating system's stock curl.
//
// The quoted command forms, markers, request documents and literals are
// fixed texts an agent's tooling matches; only the prose between them is
// ours. The curl guide's POSIX lines are plain bash/sh and run as written.
//
// Every value pasted into the curl guide's lines (a candidate's transport,
// URL and connect-to mapping, the key pin, the route mode) goes between
// single quotes into POSIX and PowerShell lines that an agent runs, or into a
// line of its own: only printable ASCII without quotes or the backtick is
// accepted, since PowerShell also ends a single-quoted string at the
// typographic quotes U+2018-U+201B.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "companion/cspsessionhosts/product_curl_publication.h"

namespace companiongui {

inline const base::FixedError ErrCurlConnectionMaterialUnavailable{
    "Curl connection material unavailable"};
inline const base::FixedError ErrCurlRouteCandidateUnavailable{"Curl route candidate unavailable"};

// The standalone guide around `copyText` (surrounding white space removed,
// placed between "CONNECTION_INFO_BEGIN" and "CONNECTION_INFO_END"). Never
// fails.
std::string companionFreshAgentGuide(std::string_view copyText);

// Three lines per candidate, numbered from 1 in the given order:
//   Candidate N (TRANSPORT):
//   - macOS/Linux: QS_URL='URL'; QS_CONNECT_TO='MAPPING'
//   - Windows PowerShell: $QsUrl='URL'; $QsConnectTo='MAPPING'
// without the final line end. ErrCurlRouteCandidateUnavailable when a
// candidate's transport, URL or mapping is empty or holds anything but
// printable ASCII (0x21-0x7E) other than ', " and `.
base::Result<std::string> productCurlCandidateAssignments(
    const std::vector<cspsessionhosts::ProductCurlRouteCandidate>& candidates);

// The curl guide for `publication`: ErrCurlConnectionMaterialUnavailable
// without a profile or a candidate, or for a key pin or route mode that the
// rule above refuses; the candidate assignments' error. The
// text carries the descriptor's secret: it lives in wiping storage, and the
// buffer it was built in is overwritten before the call returns.
base::Result<base::SecretBytes> productCurlFreshAgentGuide(
    const cspsessionhosts::ProductCurlPublication& publication);

}  // namespace companiongui
