// The control socket's command parser on any line: either an action or an
// error text, never both empty.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kavro-server/ControlCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string line(reinterpret_cast<const char*>(data), size);
    kserver::ControlAction action;
    std::string error;
    if (!kserver::ParseControlCommand(line, action, error) && error.empty())
        __builtin_trap();   // a refused line says why
    return 0;
}
