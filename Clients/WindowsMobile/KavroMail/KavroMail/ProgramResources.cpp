// The program's own resources (see ProgramResources.h).
#include "ProgramResources.h"

#include "MessageBox.h"
#include "Resources.h"

namespace kavro {

void RegisterProgramResources(plat::HINSTANCE module)
{
    plat::RegisterProgramResource(
        module, plat::kBitmapType, kProgressBitmap,
        std::vector<BYTE>(kProgressStripPng, kProgressStripPng + kProgressStripPngSize));
    RegisterMessageBoxTemplate(module);
}

}  // namespace kavro
