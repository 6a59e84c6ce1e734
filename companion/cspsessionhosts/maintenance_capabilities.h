// The capabilities of the bounded maintenance grant: what every product run
// offers and what the product curl application serves.
#pragma once

#include <string_view>

namespace cspsessionhosts {

// The maintenance capability list, in its order.
inline constexpr std::string_view kMaintenanceCapabilities[] = {"companion.desktop.capture",
                                                                "companion.desktop.configure",
                                                                "companion.desktop.ocr",
                                                                "companion.desktop.read",
                                                                "companion.exec",
                                                                "companion.files.read",
                                                                "companion.files.write",
                                                                "companion.input.keyboard",
                                                                "companion.input.pointer",
                                                                "companion.observe.act",
                                                                "companion.privilege.control",
                                                                "companion.privilege.exec",
                                                                "companion.privilege.read",
                                                                "companion.process.control",
                                                                "companion.process.read",
                                                                "companion.system.read",
                                                                "companion.transfer",
                                                                "endpoint.catalog.confirm",
                                                                "endpoint.catalog.read"};

}  // namespace cspsessionhosts
