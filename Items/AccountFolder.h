// The name of an account's data directory: its Local in unsigned decimal (a Local
// above 2^63 is a large positive number, never a negative one). The folder tree's
// database and the store adapter's downloads.bin live in that directory and name it
// through this one helper.
#pragma once

#include <cstdint>

#include "Common/RMString.h"

CRMString AccountFolderName(uint64_t local);
