// The folder tree every controller gets unless the dispatcher was given another
// factory. None is built in yet: the controller reports "no memory" (-9).
#include "kavrolib/src/EngineController.h"

IFolderTreeControl* CreateDefaultFolderTree(DbgLogger* /*logger*/, const CRMString& /*dataDir*/)
{
    return nullptr;
}
