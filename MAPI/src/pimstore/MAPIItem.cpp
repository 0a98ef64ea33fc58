#include "MAPI/src/pimstore/MAPIItem.h"

// Out of line so that the class's virtual table lives in this library.
MAPIItem::~MAPIItem() = default;
