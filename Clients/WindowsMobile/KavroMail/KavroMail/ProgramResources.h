// The program's own resources: the progress animation (bitmap 1150, four equal frames
// side by side, drawn at build time) and the empty full-screen dialog template 194 of
// CMessageBox, registered with the client's module at start-up.
#pragma once

#include <cstddef>

#include "Platform/Modules.h"

namespace kavro {

extern const unsigned char kProgressStripPng[];
extern const size_t kProgressStripPngSize;

void RegisterProgramResources(plat::HINSTANCE module);

}  // namespace kavro
