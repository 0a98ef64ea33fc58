// CFolderTree: the walk over the handset's store that finds what to send. Each pass
// starts at the account; a node moves at most one stage on per visit (content
// loaded, children enumerated and merged, then its level worked), so a large store
// is taken in over many short work steps. The records of one level are taken from
// a grouping of the database by parent that is rebuilt only when the database
// changed, so a pass costs what it looks at, not folders x records.
#include <algorithm>

#include "Items/Account.h"
#include "Items/Directory.h"
#include "Items/FolderType.h"
#include "Items/Mail.h"
#include "MAPI/src/pimstore/IMAMailPIM.h"
#include "kavrolib/FolderTree/src/FolderTree.h"
#include "kavrolib/FolderTree/src/FolderTreeUtils.h"

using ftutil::DescrLine;
using ftutil::NowSeconds;

namespace {

constexpr DWORD kMaxWalkDepth = 50;
constexpr int kMaxCut = 0x1FFFFF;
constexpr int kNoLimit = 0x7FFFFFFF;
const WCHAR kTruncationNotice[] = u"[kavro has truncated this message]";
constexpr MA_ACCOUNT_TYPE kAccountTypeKeepsInboxWhole = static_cast<MA_ACCOUNT_TYPE>(7);

bool IsMail(DWORD t)
{
    return t == ITEM_TYPE_MAIL || t == ITEM_TYPE_HTML_MAIL;
}

const CDirectory* DirOf(const CDBFTItem* folder)
{
    if (!folder || folder->Descr.Type != ITEM_TYPE_FOLDER) return nullptr;
    return dynamic_cast<const CDirectory*>(folder->m_pItem);
}

bool IsHighSurrogate(WCHAR c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}

}  // namespace

void CFolderTree::EnsureWalkGroups()
{
    if (m_walkBuiltAt == m_DataBase.GetChangeCount()) return;
    for (auto& [parent, group] : m_walkItems) group.clear();
    for (auto& [parent, group] : m_walkFolders) group.clear();
    m_walkAttachGets.clear();
    const unsigned items = m_DataBase.GetItemCount();
    for (unsigned i = 0; i < items; ++i) {
        CDBFTItem* p = m_DataBase.GetItemAt(i);
        if (!p) continue;
        if (p->Descr.Type == ITEM_TYPE_ATTACHMENT && p->Descr.State == DB_STATE_GET) m_walkAttachGets.push_back(p);
        m_walkItems[p->Descr.Parent].push_back(p);
    }
    const unsigned folders = m_DataBase.GetFolderCount();
    for (unsigned i = 0; i < folders; ++i) {
        CDBFTItem* p = m_DataBase.GetFolderAt(i);
        if (p) m_walkFolders[p->Descr.Parent].push_back(p);
    }
    // Groups of parents that are gone take no room.
    std::erase_if(m_walkItems, [](const auto& kv) { return kv.second.empty(); });
    std::erase_if(m_walkFolders, [](const auto& kv) { return kv.second.empty(); });
    m_walkBuiltAt = m_DataBase.GetChangeCount();
}

FT_RET CFolderTree::WalkPass()
{
    m_walkDepth = 0;
    m_walkMoved = false;
    m_walkCut = false;
    m_walkSkippedMissing = false;
    FT_RET r = WalkNode(m_pAccDescr);
    if (m_walkMoved) {
        m_walkSettled = false;
    } else if (r == FT_RET_OK && !m_walkCut && !m_walkSettled) {
        // The first whole pass that listed nothing new: every folder walked has been
        // listed. What this pass left for that moment is judged now, not a step later.
        m_walkSettled = true;
        if (m_walkSkippedMissing) {
            m_walkDepth = 0;
            r = WalkNode(m_pAccDescr);
        }
    }
    return r;
}

FT_RET CFolderTree::WalkNode(CDBFTItem* node)
{
    IMAMailPIM* store = GetStore();
    if (!store) {
        FT_LOG(DBG_LEVEL_WARNING) << "no MAPI\r\n";
        return FT_RET_STORE_ERROR;
    }
    const bool isAccount = node == m_pAccDescr || node->Descr.Type == ITEM_TYPE_ACCOUNT;
    if (node->dbPresent == 1) {
        CItemBase* content = nullptr;
        if (const FT_RET loaded = LoadFolderContent(store, node, &content); loaded != FT_RET_OK)
            return loaded;
        if (isAccount || node->m_pItem == m_pAccount) {
            delete content;  // the account object keeps its address
        } else {
            delete node->m_pItem;
            node->m_pItem = content;
        }
        node->dbPresent = 2;
        m_walkMoved = true;
        return FT_RET_OK;
    }
    const bool walked = isAccount || IsFolderSynced(node->m_pItem);
    if (node->dbPresent == 2 && walked) {
        CRMArray<CDBFTItem*, CDBFTItem*&> children;
        const MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->GetChildrenDB(node, children));
        if (r != MSG_INTERFACE_RET_OK) {
            // A listing that is not whole says nothing about what is missing: no
            // child is merged, none is marked gone, the stage is tried again.
            for (int i = 0; i < children.GetSize(); ++i) {
                if (children[i]) delete children[i]->m_pItem;
                delete children[i];
            }
            if (r == MSG_INTERFACE_RET_RETRY_LATER) return FT_RET_STORE_BUSY;
            FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r)
                                      << " :failed to get folder from MAPI\r\n";
            return FT_RET_STORE_ERROR;
        }
        node->dbPresent = 3;
        m_walkMoved = true;
        for (int i = 0; i < children.GetSize(); ++i) {
            if (children[i]) IntegrateChange(children[i]);
        }
        return FT_RET_OK;
    }
    if (node->dbPresent == 3 && walked) return WorkPrepareOutgoingQueueByLevels(store, node);
    return FT_RET_OK;
}

FT_RET CFolderTree::WorkPrepareOutgoingQueueByLevels(IMAMailPIM* store, CDBFTItem* parent)
{
    EnsureWalkGroups();
    const uint64_t parentLocal = parent->Descr.Local;
    const CDirectory* parentDir = DirOf(parent);
    const DWORD now = NowSeconds();

    // ----- item pass
    for (CDBFTItem* a : m_walkAttachGets) {
        if (a->m_bQueued != CDBFTItem::kQueued && a->Descr.State == DB_STATE_GET) QueueOutgoing(a, false);
    }
    // Records of this level in database order. The grouping is not rebuilt during
    // the item pass; a record destroyed here is not looked at again.
    std::vector<CDBFTItem*> level;
    if (auto it = m_walkItems.find(parentLocal); it != m_walkItems.end()) level = it->second;
    DWORD taken = 0;
    for (CDBFTItem* rec : level) {
        if (rec->m_bQueued == CDBFTItem::kQueued) continue;
        if (rec->Descr.Type == ITEM_TYPE_ATTACHMENT && rec->Descr.State == DB_STATE_GET) continue;  // above
        if (rec->Descr.Parent != parentLocal) continue;
        if (rec->dbPresent == 0) {
            // Not in its folder's listing. Until every folder walked has been listed it
            // may be a mail the user moved to a folder listed later: judged then.
            if (!m_walkSettled) {
                m_walkSkippedMissing = true;
                continue;
            }
            if (IsOutsideRestriction(rec, parent)) {
                FT_LOG(DBG_LEVEL_DEBUG) << "left the window: " << DescrLine{rec->Descr} << "\r\n";
                DestroyRecord(rec);
                continue;
            }
            rec->Descr.State = DB_STATE_DELETE;
        }
        if (rec->Descr.State == DB_STATE_SYNCED) continue;
        if (rec->m_pItem && rec->m_pItem != m_pAccount) {
            delete rec->m_pItem;
            rec->m_pItem = nullptr;
        }
        if (rec->Descr.State == DB_STATE_DELETE && TryVirtualDelete(rec)) continue;
        if (m_aOutgoing.size() > kQueueLimit) {
            m_walkCut = true;
            return FT_RET_OK;
        }
        const DWORD state = rec->Descr.State;
        // Pending changes outside the window are not sent; content the user asked
        // for (State 4) is fetched whatever the window.
        if ((state == DB_STATE_ADD || state == DB_STATE_UPDATE || state == DB_STATE_DELETE) &&
            IsOutsideRestriction(rec, parent)) {
            if (rec->m_restrictTime != 0 && rec->m_restrictTime < now) rec->Descr.State = DB_STATE_SYNCED;
            continue;
        }
        if (IsMail(rec->Descr.Type) && parentDir) {
            const DWORD folderType = parentDir->GetFolderType();
            if (state == DB_STATE_UPDATE) {
                ResetMailWholeFlag(rec, folderType);
            } else if (state == DB_STATE_ADD && folderType != FOLDER_TYPE_OUTBOX && folderType != FOLDER_TYPE_DRAFTS) {
                continue;  // a new handset mail outside the Outbox and Drafts is not sent
            }
        }
        if (state == DB_STATE_UPDATE || state == DB_STATE_DELETE) {
            if (rec->m_retriesLeft != 0) {
                QueueOutgoing(rec, false);
            } else {
                rec->Descr.State = DB_STATE_SYNCED;
            }
            continue;
        }
        if (rec->dbPresent == 1 && rec->Descr.Type != ITEM_TYPE_ATTACHMENT) {
            CItemBase* content = nullptr;
            const MSG_INTERFACE_RET_CODE r = LoadItem(store, rec, &content, 0);
            if (r == MSG_INTERFACE_RET_RETRY_LATER) {
                delete content;
                return FT_RET_STORE_BUSY;
            }
            if (r == MSG_INTERFACE_RET_OK && !content) {
                FT_LOG(DBG_LEVEL_ERROR) << "item is empty\r\n";
                continue;
            }
            if (r != MSG_INTERFACE_RET_OK) {
                delete content;
                FT_LOG(DBG_LEVEL_WARNING) << "MAPI error " << static_cast<DWORD>(r) << " :failed to get item from "
                                          << DescrLine{rec->Descr} << "\r\n";
                continue;
            }
            rec->m_pItem = content;
            TruncateBody(rec, parent);
        }
        if (rec->dbPresent == 4) continue;
        if (rec->m_retriesLeft != 0) {
            QueueOutgoing(rec, false);
        } else {
            rec->Descr.State = DB_STATE_SYNCED;
        }
        if (++taken > kQueueLimit) break;
    }

    // ----- folder pass (a copy: the walk below may regroup the database)
    std::vector<CDBFTItem*> folders;
    if (auto it = m_walkFolders.find(parentLocal); it != m_walkFolders.end()) folders = it->second;
    const bool topLevelOnly = m_pAccount && (m_pAccount->GetFlags() & 1u) != 0;
    const uint64_t accountLocal = m_pAccDescr ? m_pAccDescr->Descr.Local : UNDEFINED_KEY;
    for (CDBFTItem* f : folders) {
        if (f->m_bQueued == CDBFTItem::kQueued || f->Descr.Parent != parentLocal) continue;
        if (f->dbPresent == 0) {
            // Gone from the store (its parent's listing did not hold it): the store has
            // no content to give, and a folder is never deleted on the peer.
            if (!(topLevelOnly && f->Descr.Type == ITEM_TYPE_FOLDER && f->Descr.Parent != accountLocal))
                f->Descr.State = DB_STATE_DELETE;
            continue;
        }
        if (!f->m_pItem) {
            CItemBase* content = nullptr;
            const MSG_INTERFACE_RET_CODE r = CheckStoreResult(store->GetItem(f, &content, 0));
            if (r != MSG_INTERFACE_RET_OK || !content) {
                delete content;
                continue;
            }
            f->m_pItem = content;
        }
        if (topLevelOnly && f->Descr.Type == ITEM_TYPE_FOLDER && f->Descr.Parent != accountLocal) continue;
        if (f->dbPresent == 1) {
            CItemBase* content = nullptr;
            if (const FT_RET loaded = LoadFolderContent(store, f, &content); loaded != FT_RET_OK)
                return loaded;
            if (f->m_pItem != m_pAccount) {
                delete f->m_pItem;
                f->m_pItem = content;
            } else {
                delete content;
            }
            f->dbPresent = 2;
            m_walkMoved = true;
        }
        if (f->Descr.State == DB_STATE_DELETE) continue;
        if (f->Descr.State == DB_STATE_ADD) continue;  // handset folders are neither announced nor walked
        if (f->Descr.State != DB_STATE_SYNCED) {
            if (f->m_retriesLeft != 0) {
                QueueOutgoing(f, false);
            } else {
                f->Descr.State = DB_STATE_SYNCED;
            }
        }
        if (!m_aOutgoing.empty() && m_aOutgoing.size() > kQueueLimit) {
            m_walkCut = true;
            continue;
        }
        if (++m_walkDepth > kMaxWalkDepth) {
            FT_LOG(DBG_LEVEL_ERROR)
                << "Folder tree parser encountered endless recursion in WorkPrepareOutgoingQueueByLevels\n";
            return FT_RET_RECURSION;
        }
        const FT_RET r = WalkNode(f);
        --m_walkDepth;
        if (r != FT_RET_OK) return r;
    }
    return FT_RET_OK;
}

void CFolderTree::ResetMailWholeFlag(CDBFTItem* record, DWORD folderType)
{
    const DWORD type = record->Descr.Type;
    bool clear;
    if (m_pAccount && m_pAccount->GetType() == kAccountTypeKeepsInboxWhole) {
        clear = !(IsMail(type) && folderType == FOLDER_TYPE_INBOX);
    } else {
        clear = IsMail(type) || type == ITEM_TYPE_MEETING_REQUEST || type == ITEM_TYPE_MEETING_RESPONSE;
    }
    if (!clear || (record->Descr.Flags & DIRTY_FLAG_MAIL_WHOLE) == 0) return;
    record->Descr.Flags &= ~DIRTY_FLAG_MAIL_WHOLE;
    FT_LOG(DBG_LEVEL_DEBUG) << "DIRTY_FLAG_MAIL_WHOLE was reset for item " << DescrLine{record->Descr} << "\r\n";
}

void CFolderTree::TruncateBody(CDBFTItem* record, const CDBFTItem* parent)
{
    if (!m_pAccount || !record || !IsMail(record->Descr.Type) || !record->m_pItem) return;
    const CDirectory* dir = DirOf(parent);
    auto* mail = dynamic_cast<CMail*>(record->m_pItem);
    if (!dir || !mail) return;
    int64_t limit = RulesFor(dir->GetFolderType()).m_nTruncateSize;
    if (limit == 0 || (record->Descr.Flags & DB_FLAG_WHOLE_REQUESTED) != 0) limit = kNoLimit;
    // Lengths are UTF-16 code units, as the strings count them.
    const int64_t bodyLength = mail->GetBody().GetLength();
    if (!mail->GetHtmlBody().IsEmpty() && bodyLength + mail->GetHtmlBody().GetLength() > limit) {
        mail->SetHtmlBody(CRMString());
        mail->SetTrunkMode(CMail::kTrunkBodyCut);
    }
    if (bodyLength <= limit) return;
    CRMString body = mail->GetBody();
    if (limit <= kMaxCut) {
        int cut = static_cast<int>(limit);
        // Never end in half a character.
        if (cut > 0 && IsHighSurrogate(body[cut - 1])) --cut;
        body = body.Left(cut);
    }
    if (body.Find(kTruncationNotice) < 0) {
        body += CRMString(u"\r\n");
        body += CRMString(kTruncationNotice);
        body += CRMString(u"\r\n");
    }
    mail->SetBody(body);
    mail->SetTrunkMode(CMail::kTrunkBodyCut);
}
