// Any bytes as a presenter script, checked without running it: every line is either
// accepted or refused with a message naming that line; nothing is executed, so no
// file is written and nothing waits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Platform/Gui/Presenter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    plat::ScriptHooks hooks;
    hooks.checkOnly = true;
    const plat::ScriptResult result = plat::RunScript(in, hooks);
    if (result.ok != (result.line == 0))
        std::abort();
    if (!result.ok && result.message.rfind("script line " + std::to_string(result.line) + ": ", 0) != 0)
        std::abort();
    return 0;
}
