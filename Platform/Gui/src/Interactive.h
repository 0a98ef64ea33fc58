// The interactive presenter's window thread (internal to kgui; see Presenter.h).
#pragma once

#include "Platform/Gui/Presenter.h"

namespace plat::interactive {

// Starts the window thread and waits until its window is open; false when SDL video
// or the window cannot be opened.
bool Start(const PresenterOptions& options);
void Stop();

}  // namespace plat::interactive
