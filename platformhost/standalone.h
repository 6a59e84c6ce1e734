// The standalone start: the program without arguments opens the companion's
// product window and reports a failure in a German error box.
#pragma once

#include "base/error.h"
#include "platformhost/message_box.h"
#include "platformhost/session.h"

namespace platformhost {

inline const base::FixedError ErrStandaloneUnavailable{
    "standalone Companion product runtime is unavailable"};

// Runs "<companion> product-window --native-manifest <manifest>" with this
// process's streams and environment and waits for it. The companion and the
// manifest must be regular files, not links (ErrStandaloneUnavailable); an
// exit status other than 0 is "exit status <n>".
base::Error startStandaloneProduct(const PackageLayout& package);

// The failure box: title "Telvora Companion", the German notice, and
// "\n\nTechnischer Hinweis: " with the error text.
void reportStandaloneFailure(const base::Error& err, MessageBox& box);

}  // namespace platformhost
