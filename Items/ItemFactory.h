// ItemFactory: a new, empty item for a wire type, ready for AssignItem.
#pragma once

#include "Items/ItemBase.h"

// Returns a new item for `type`, owned by the caller (delete it), or null for
// a type that makes no item (ITEM_TYPE_RULES, ITEM_TYPE_UNKNOWN, above 13) or
// when memory runs out. ITEM_TYPE_HTML_MAIL and ITEM_TYPE_HTML_ATTACHMENT
// give a CHtmlMail and rewrite `type` to ITEM_TYPE_MAIL and
// ITEM_TYPE_ATTACHMENT respectively; ITEM_TYPE_ATTACHMENT gives a CAttachment
// of size 0 and id 0.
CItemBase* ItemFactory(MESSAGE_ITEM_TYPE& type);
