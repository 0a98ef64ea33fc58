// CDirectory (ITEM_TYPE_FOLDER): a folder of a store, as the folder tree and
// the server know it.
//
// Body, after the 4-byte version word of CItemBase: FolderType, LocalSharing,
// RemoteSharing (u32 each), Name, Path (strings).
//
// Threads: a plain value; not to be used by two threads at once without the
// caller's lock.
#pragma once

#include "Common/RMString.h"
#include "Items/FolderType.h"
#include "Items/ItemBase.h"

class CDirectory : public CItemBase {
public:
    CDirectory();
    CDirectory(const CDirectory& other);
    CDirectory& operator=(const CDirectory& other);
    ~CDirectory() override;

    // FolderType, LocalSharing and RemoteSharing (as booleans), Name, Path.
    bool operator==(const CDirectory& other) const;
    bool operator!=(const CDirectory& other) const { return !(*this == other); }

    // The folder kind, FOLDER_TYPE_OTHER (11) by default. Values outside the
    // enumeration are carried unchanged.
    FOLDER_TYPE GetFolderType() const { return m_FolderType; }
    void SetFolderType(FOLDER_TYPE type) { m_FolderType = type; }
    // Whether the folder is shared (synchronised) on the handset / the server;
    // 1 by default.
    int GetLocalSharing() const { return m_bLocalSharing; }
    void SetLocalSharing(int sharing) { m_bLocalSharing = sharing; }
    int GetRemoteSharing() const { return m_bRemoteSharing; }
    void SetRemoteSharing(int sharing) { m_bRemoteSharing = sharing; }
    // Display name, and the path from the top of the folder's store.
    const CRMString& GetName() const { return m_Name; }
    void SetName(const CRMString& name) { m_Name = name; }
    const CRMString& GetPath() const { return m_Path; }
    void SetPath(const CRMString& path) { m_Path = path; }

    unsigned int NeedSerializeSpace() const override;
    MESSAGE_ITEM_RET_CODE AssignItem(const unsigned char* buf, unsigned int* size) override;
    MESSAGE_ITEM_RET_CODE SerializeItem(unsigned char* buf, unsigned int* size) const override;

private:
    FOLDER_TYPE m_FolderType;
    int m_bLocalSharing;
    int m_bRemoteSharing;
    CRMString m_Name;
    CRMString m_Path;
};
