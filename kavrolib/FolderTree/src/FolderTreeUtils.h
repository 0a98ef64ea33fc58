// Small helpers the folder tree and its message layer share: the descriptor
// line of the log, the account directory's name, the wall clock in seconds,
// deep copies of items and the log macro that formats nothing below the
// logger's level.
#pragma once

#include <cstdint>

#include "Common/RMString.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/DBItem.h"
#include "Items/ItemBase.h"

// A log line at `level` on the member logger m_pLogger. Nothing is formatted when
// there is no logger or the level is above the logger's global level, so values
// cost nothing at the shipped level 0.
#define FT_LOG(level) \
    if (!m_pLogger || (level) > m_pLogger->GetGlobalLevel()) { \
    } else \
        m_pLogger->Start(level, __FILE__, __LINE__)

namespace ftutil {

// Streams the descriptor line: type name, local, remote, parent, state, flags.
struct DescrLine {
    const ItemDescriptor& d;
};
DbgLogger& operator<<(DbgLogger& log, DescrLine line);

// The wall clock as u32 time_t seconds (virtual under a virtual clock).
uint32_t NowSeconds();

// A new item of the same class with the same content (through its serialised
// form); null when the item does not serialise or memory runs out. Accounts
// keep their statistics.
CItemBase* CloneItem(const CItemBase* item);

}  // namespace ftutil
