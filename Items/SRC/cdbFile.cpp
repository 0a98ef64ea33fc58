// CDBArray: loading and saving hvdb.bin through the safe file.
#include <cstdlib>
#include <memory>
#include <new>

#include "Common/Crc32.h"
#include "Common/RMSafeFile.h"
#include "DbgLogger/DbgLogger.h"
#include "Items/DBArray.h"

namespace {

uint32_t GetU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void PutU32(unsigned char* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

bool ReadU32(CRMSafeFile& file, uint32_t& value)
{
    unsigned char b[4];
    if (file.Read(b, sizeof b) != sizeof b)
        return false;
    value = GetU32(b);
    return true;
}

// The work buffer of a load: grown to the largest record, freed at the end.
class CWorkBuffer {
public:
    ~CWorkBuffer() { std::free(m_p); }
    bool Reserve(uint32_t size)
    {
        if (size <= m_size)
            return true;
        void* p = std::realloc(m_p, size);
        if (!p)
            return false;
        m_p = static_cast<unsigned char*>(p);
        m_size = size;
        return true;
    }
    unsigned char* Data() { return m_p; }

private:
    unsigned char* m_p = nullptr;
    uint32_t m_size = 0;
};

}  // namespace

int CDBArray::LoadDB(const CRMString& path)
{
    if (!EnsureFile(path, "File is non opened = "))
        return 0;

    // Whatever way the load ends, the owner copies follow what was loaded.
    struct OwnersFollow {
        CDBArray& array;
        ~OwnersFollow() { array.RebuildOwners(); }
    } ownersFollow{*this};

    // The records held so far are the caller's; only the pointers go.
    m_aItems.RemoveAll();
    m_aFolders.RemoveAll();
    m_aIndex.RemoveAll();
    m_bDirValid = false;
    ClearLookups();

    CRMSafeFile& file = *m_pFile;
    if (!file.Open(path, RM_FILE_PROXY_LOAD)) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "LoadDB empty array ", &path);
        return 1;
    }

    uint32_t dbID = 0;
    uint32_t version = 0;
    uint32_t count = 0;
    if (!ReadU32(file, dbID)) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read m_dbID ", &path);
        file.Close();
        return 0;
    }
    m_dbID = dbID;
    if (!ReadU32(file, version)) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read nDBVer ", &path);
        file.Close();
        return 0;
    }
    if (!ReadU32(file, count)) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read item Count ", &path);
        file.Close();
        return 0;
    }
    if (count == 0) {
        file.Close();
        return 1;
    }

    // One allocation of item slots for the records the file can really hold, never
    // for what the count claims; the slots are filled in file order and the array is
    // cut to the items read once the loop ends (folders go to their own array). When
    // that allocation fails the array grows as records come.
    const uint32_t left = file.GetSize() - file.GetPos();
    const uint32_t fits = left / cdbformat::kMinLoadRecordLength;
    const int expected = static_cast<int>(count < fits ? count : fits);
    if (expected > 0) {
        m_aItems.SetSize(expected);
        if (m_aItems.GetSize() != expected)
            m_aItems.RemoveAll();
    }
    int items = 0;  // item slots filled

    CWorkBuffer buffer;
    bool ok = true;
    int added = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t recordLeft = file.GetSize() - file.GetPos();
        uint32_t length = 0;
        if (!ReadU32(file, length)) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read item ", &path);
            ok = false;
            break;
        }
        // The length is checked before anything is allocated or read for it: shorter
        // than any record a CDBFTItem can be read from, or longer than the file.
        if (length > recordLeft) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read Item", &path);
            ok = false;
            break;
        }
        if (length < cdbformat::kMinLoadRecordLength) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't assign Item", &path);
            ok = false;
            break;
        }
        if (!buffer.Reserve(length)) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't reallocated buffer", &path);
            ok = false;
            break;
        }
        unsigned char serialType = 0;
        if (file.Read(&serialType, 1) != 1) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read item", &path);
            ok = false;
            break;
        }
        // Every record becomes a CDBFTItem, whatever its type byte says.
        std::unique_ptr<CDBFTItem> record(
            static_cast<CDBFTItem*>(ItemFactory(cdbformat::kTypeDBFTItem)));
        if (!record) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't allocate memory for Item", &path);
            ok = false;
            break;
        }
        const uint32_t body = length - cdbformat::kRecordHeaderSize;
        if (file.Read(buffer.Data(), body) != body) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't read Item", &path);
            ok = false;
            break;
        }
        if (record->Assign(buffer.Data(), static_cast<int>(body), version) != static_cast<int>(body)) {
            Log(DBG_LEVEL_DEBUG, __LINE__, "Can't assign Item", &path);
            ok = false;
            break;
        }
        // Appended in file order; the index is built once at the end (sorting once
        // instead of inserting one by one keeps a large load at n log n).
        const bool folder = IsFolderType(record->Descr);
        if (!folder && items < m_aItems.GetSize()) {
            m_aItems[items] = record.get();
        } else {
            CDBFTItemPtrArray& target = folder ? m_aFolders : m_aItems;
            if (target.GetSize() == target.GetAllocSize())
                target.SetSize(target.GetSize(), target.GetSize() < 4 ? 4 : target.GetSize());
            if (target.Add(record.get()) < 0) {
                Log(DBG_LEVEL_DEBUG, __LINE__, "Can't allocate memory for Item", &path);
                ok = false;
                break;
            }
        }
        if (!folder)
            ++items;
        record.release();
        ++added;
    }
    file.Close();
    m_aItems.SetSize(items);  // drops the slots no record filled (keeps the block)

    if (added > 0)
        m_bModified = 1;
    if (!RebuildIndex()) {
        // Item records that cannot be indexed cannot be found; they would only leak.
        for (int i = 0; i < m_aItems.GetSize(); ++i)
            delete m_aItems[i];
        m_aItems.RemoveAll();
        m_aIndex.RemoveAll();
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't allocate memory for Item", &path);
        return 0;
    }
    if (!RefileAll()) {
        // Records that are not filed are still found by Local; say the load failed.
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't allocate memory for Item", &path);
        ok = false;
    }
    return ok ? 1 : 0;
}

int CDBArray::SaveDB(const CRMString& path, bool force)
{
    if (!m_bModified && !force) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "!!! DB unchanged, no WriteFlag\r\n", nullptr);
        return 1;
    }

    // The content is collected in the safe file's memory (nothing reaches the disk
    // before Flush) while its CRC is taken; when it equals that of the last save,
    // the collected data is dropped instead of written.
    if (!EnsureFile(path, "Can't ctreate CRMSafeFile"))
        return 0;
    CRMSafeFile& file = *m_pFile;
    if (!file.Open(path, RM_FILE_PROXY_SAVE)) {
        Log(DBG_LEVEL_DEBUG, __LINE__, "Can't open file = ", &path);
        return 0;
    }
    auto fail = [&](int line, const char* text) {
        Log(DBG_LEVEL_DEBUG, line, text, &path);
        file.Close();
        return 0;
    };

    const int folders = m_aFolders.GetSize();
    const int items = m_aItems.GetSize();
    SavedFingerprint fingerprint;
    uint64_t size = 0;
    auto put = [&](const unsigned char* data, unsigned int length) {
        if (file.Write(data, length) != length)
            return false;
        fingerprint.crc = CCrc32::Update(fingerprint.crc, data, length);
        size += length;
        return true;
    };

    unsigned char header[cdbformat::kFileHeaderSize];
    PutU32(header, m_dbID);
    PutU32(header + 4, cdbformat::kCurrentVersion);
    PutU32(header + 8, static_cast<uint32_t>(folders + items));
    if (!put(header, 4))
        return fail(__LINE__, "Can't write to file m_dbID");
    if (!put(header + 4, 4))
        return fail(__LINE__, "Can't write to file nDBVer");
    if (!put(header + 8, 4))
        return fail(__LINE__, "Can't write to file itemCount");

    // One buffer, grown to the largest record, serves every record.
    CWorkBuffer buffer;
    struct Pass {
        CDBFTItemPtrArray* array;
        const char* bufferText;
        const char* serializeText;
        const char* writeText;
    };
    const Pass passes[] = {
        {&m_aFolders, "Can't Reallocate Buffer", "Can't Serialize Item", "Can't write Item to file"},
        {&m_aItems, "Can't Reallocated Buffer for item", "Can't Serialized item", "Can't written item to file"},
    };
    for (const Pass& pass : passes) {
        for (int i = 0; i < pass.array->GetSize(); ++i) {
            const CDBFTItem* p = (*pass.array)[i];
            const unsigned int length = p ? p->CalcLength() : 0;
            if (!p || length > rmsafe::kMaxDataSize || !buffer.Reserve(length))
                return fail(__LINE__, pass.bufferText);
            if (!p->Serialize(buffer.Data(), static_cast<int>(length)))
                return fail(__LINE__, pass.serializeText);
            if (!put(buffer.Data(), length))
                return fail(__LINE__, pass.writeText);
        }
    }

    fingerprint.size = static_cast<uint32_t>(size);
    if (!force && fingerprint == m_lastSaved) {
        file.Close();  // drops the collected data; the file on disk stays as it is
        Log(DBG_LEVEL_DEBUG, __LINE__, "!!! DB unchanged, state not changed\r\n", nullptr);
        return 1;
    }
    // Reported as saved only once the copy is durable.
    if (!file.Flush())
        return fail(__LINE__, "Can't flush file = ");
    file.Close();
    m_lastSaved = fingerprint;
    return 1;
}
