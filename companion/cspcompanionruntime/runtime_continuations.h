// The runtime's maintenance continuations (the store lives in its own header).
#pragma once

#include "companion/cspcompanionruntime/maintenance_continuation_store.h"
