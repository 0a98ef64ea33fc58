// String resources: per-module tables of numbered texts that a program registers at
// start-up (what the handset's resource compiler would have built into the module),
// read with LoadString.
//
// Threads: any thread may call; registration and lookups are serialised.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Platform/PlatformTypes.h"
#include "Platform/WindowMessages.h"

namespace plat {

// Adds the texts to `module`'s table (an id given again replaces its text). A null
// module is a module like any other.
void RegisterStringTable(HINSTANCE module, const std::vector<std::pair<UINT, std::u16string>>& table);
// Removes `module`'s table.
void UnregisterStringTable(HINSTANCE module);

// Copies the text `id` of `module` into `buffer`, cut to max - 1 characters, with a
// terminator, and returns the characters copied (without the terminator). 0 with
// buffer[0] = 0 (when max > 0) for an unknown module or id; 0 for a null buffer or
// max below 1.
INT LoadString(HINSTANCE module, UINT id, LPWSTR buffer, INT max);

}  // namespace plat
