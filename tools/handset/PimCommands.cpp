#include "tools/handset/Commands.h"

namespace handset {

int RunPimCommand(const std::vector<std::string>&)
{
    return kNotMine;
}

}  // namespace handset
