// The directory that plays the handset's file system, and the mapping of handset
// paths onto it.
//
// Root: KAVRO_DEVICE_ROOT, else $XDG_DATA_HOME/kavro/device, else
// ~/.local/share/kavro/device; a test may set its own with SetDeviceRoot.
// A handset path starts with '\' (like "\Windows\Notify.wav") and maps under the
// root component by component; an existing entry whose name differs only in case
// is reused, so "\windows" and "\Windows" reach the same folder. A path starting
// with '/' is native and kept. In every path '\' and '/' both separate and repeated
// separators collapse. A relative path stays relative (to the working directory).
//
// In a handset path a "." component is dropped and ".." removes the component before
// it but never climbs above the root, so no handset path reaches outside the device
// root. Once a component does not exist, it and every later one are kept as written.
// When several entries differ from a component only in case, an exact match wins,
// else the smallest name in byte order. A trailing separator is kept (as '/').
// Native and relative paths keep their "." and ".." components.
//
// Threads: DeviceRoot, SetDeviceRoot and MapPath may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "Platform/PlatformTypes.h"

namespace plat {

std::string DeviceRoot();                 // UTF-8, no trailing separator
void SetDeviceRoot(const std::string& root);  // empty string: back to the environment

std::string MapPath(std::u16string_view path);  // returns a native UTF-8 path
std::string MapPath(std::string_view utf8Path);

}  // namespace plat
