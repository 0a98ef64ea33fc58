// Internal link from the clock to the window core: whenever the virtual tick moves
// (or a virtual clock is installed or removed), threads waiting for messages are
// woken so that timers now due fire without polling.
#pragma once

namespace plat::detail {

void NotifyTickMoved();

}  // namespace plat::detail
