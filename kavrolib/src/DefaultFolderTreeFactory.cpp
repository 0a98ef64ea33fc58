// The folder tree every controller gets unless the dispatcher was given another
// factory: the account's CFolderTree.
#include "kavrolib/FolderTree/src/FolderTree.h"
#include "kavrolib/src/EngineController.h"

IFolderTreeControl* CreateDefaultFolderTree(DbgLogger* logger, const CRMString& dataDir)
{
    return CreateFolderTree(logger, dataDir);
}
