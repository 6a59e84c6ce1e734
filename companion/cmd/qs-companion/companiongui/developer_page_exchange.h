// One exchange of the developer page: the answer being built (and what runs
// once it has gone out) and the form read from a post. The routes
// (developer_page_routes.cpp) read the request and the form; the form
// actions (developer_page_actions.cpp) answer them.
#pragma once

#include <functional>

#include "base/bytes.h"
#include "companion/cmd/qs-companion/companiongui/companion_gui.h"
#include "companion/rawendpoint/http_server.h"

namespace companiongui {

struct companionGUI::reply {
  rawendpoint::Response response;
  std::function<void()> after;  // runs once the answer has gone out
};

struct companionGUI::form {
  pageFormFields fields;
  base::SecretBytes passphrase;  // the first "passphrase" value
};

}  // namespace companiongui
