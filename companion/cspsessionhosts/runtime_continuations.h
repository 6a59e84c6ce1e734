// The runtime's maintenance continuations (the store lives in its own header).
#pragma once

#include "companion/cspsessionhosts/maintenance_continuation_store.h"
