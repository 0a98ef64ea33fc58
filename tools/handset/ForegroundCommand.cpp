// `handset foreground CLASS [TITLE]` / `handset foreground none`: the simulator puts a
// window of its own in front of the device (the messaging program "Inbox.MainWnd",
// a "Dialog" with a title, ...) or takes it away again; programs of the device see
// it through GetForegroundWindow (Platform/ForeignForeground.h).
#include "Platform/CodePage.h"
#include "Platform/ForeignForeground.h"
#include "tools/handset/Commands.h"
#include "tools/handset/Output.h"

namespace handset {

int RunForeground(const std::vector<std::string>& args)
{
    if (args.size() == 2 && args[1] == "none") {
        if (!plat::ClearForeignForeground())
            return Fail("cannot remove the foreground window");
        Record r;
        r.Text("foreground", "none");
        PrintRecord(r);
        return 0;
    }
    if (args.size() != 2 && args.size() != 3)
        return Usage();
    const std::string title = args.size() == 3 ? args[2] : std::string();
    if (args[1].empty() || args[1].find('\n') != std::string::npos || title.find('\n') != std::string::npos)
        return Usage();
    if (!plat::SetForeignForeground(plat::Utf8ToWide(args[1]), plat::Utf8ToWide(title)))
        return Fail("cannot record the foreground window");
    Record r;
    r.Text("foreground", args[1]);
    r.Text("title", title);
    PrintRecord(r);
    return 0;
}

}  // namespace handset
