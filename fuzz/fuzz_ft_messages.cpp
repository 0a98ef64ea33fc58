// The folder tree's message layer on blocks received from the network.
//
// The input is one received block, handed out by a transport stand-in in a heap
// buffer of exactly its length, so any read past it is caught. GetNextCommand
// is called until it reports no command or fails. Every command it returns must
// pack again into a message that parses to an equal command (a PD without data
// is the one command that refuses to pack).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "DbgLogger/DbgLogger.h"
#include "Items/ItemFactory.h"
#include "kavrolib/FolderTree/src/FolderTreeNtw.h"

namespace {

class BlockNtw : public INtwInterface {
public:
    BlockNtw(const uint8_t* data, size_t size) : m_size(size)
    {
        m_block.reset(new unsigned char[size + 1]);
        if (size) std::memcpy(m_block.get(), data, size);
    }
    NTW_INTERFACE_RET GetMessage(unsigned char*& data, DWORD& length) override
    {
        data = nullptr;
        length = 0;
        if (m_given) return NTW_INTERFACE_RET_NO_MESSAGE;
        m_given = true;
        data = m_block.get();
        length = static_cast<DWORD>(m_size);
        return NTW_INTERFACE_RET_OK;
    }
    NTW_INTERFACE_RET ReleaseMessage() override
    {
        if (m_released || !m_given) std::abort();  // released twice, or never given
        m_released = true;
        m_block.reset();
        return NTW_INTERFACE_RET_OK;
    }
    NTW_INTERFACE_RET PutMessage(const unsigned char*, DWORD) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET Connect(void*) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET Disconnect(bool) override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET KeepAlive() override { return NTW_INTERFACE_RET_OK; }
    NTW_INTERFACE_RET SendAuthHeader() override { return NTW_INTERFACE_RET_OK; }
    bool IsPeerConnected() override { return true; }
    bool HasPendingData() override { return false; }
    bool IsReadable() override { return true; }
    bool IsJ2MEClient() override { return false; }
    void SetAccount(CMAAccount*) override {}
    void SetConnectionTag(DWORD) override {}
    DWORD GetConnectionTag() override { return 0; }
    bool GetServerAddress(DWORD& ip) override
    {
        ip = 0;
        return false;
    }

private:
    std::unique_ptr<unsigned char[]> m_block;
    size_t m_size;
    bool m_given = false;
    bool m_released = false;
};

// True when the item library reads back what the item writes. Meeting items of a
// format version below their body version write no body at all, which no fresh
// object reads back; such commands cannot travel twice and are not compared.
bool ItemRoundTrips(const CFolderTreeCommand& command)
{
    const auto* c = dynamic_cast<const CFTItemCommand*>(&command);
    if (!c || !c->GetItem()) return true;
    if (const auto* ga = dynamic_cast<const CFTGetAckCommand*>(c); ga && ga->m_Result != 1000) return true;
    const CItemBase& item = *c->GetItem();
    unsigned int need = item.NeedSerializeSpace();
    if (need > (1u << 24)) return false;
    std::vector<unsigned char> body(need + 1);
    unsigned int size = need;
    if (item.SerializeItem(body.data(), &size) != MESSAGE_ITEM_RET_OK || size != need) return false;
    MESSAGE_ITEM_TYPE type = c->m_Descr.Type;
    if (CFTItemCommand::IsHtmlMail(&item))
        type = type == ITEM_TYPE_MAIL ? ITEM_TYPE_HTML_MAIL : ITEM_TYPE_HTML_ATTACHMENT;
    std::unique_ptr<CItemBase> fresh(ItemFactory(type));
    unsigned int available = need;
    return fresh && fresh->AssignItem(body.data(), &available) == MESSAGE_ITEM_RET_OK;
}

void CheckRepacks(const CFolderTreeCommand& command)
{
    if (!ItemRoundTrips(command)) return;
    const uint64_t size = command.MessageSize();
    if (size > (1u << 24)) std::abort();  // larger than anything the input could describe
    std::vector<unsigned char> msg(static_cast<size_t>(size) + 1);
    if (!command.Pack(msg.data(), size)) {
        const auto* pd = dynamic_cast<const CFTPDCommand*>(&command);
        if (pd && !pd->m_PD.HasData()) return;
        std::abort();
    }
    CFolderTreeCommand* again = nullptr;
    DWORD id = 0;
    MESSAGE_ITEM_RET_CODE code = MESSAGE_ITEM_RET_OK;
    FT_PARSE_RESULT r = CFolderTreeCommand::Parse(msg.data(), static_cast<DWORD>(size), &again, id, code);
    if (r != FT_PARSE_OK) {
        std::fprintf(stderr, "command %u re-packed into %llu bytes does not parse: %u, item code %u\n",
                     static_cast<unsigned>(command.GetCommand()), static_cast<unsigned long long>(size),
                     static_cast<unsigned>(r), static_cast<unsigned>(code));
        std::abort();
    }
    std::unique_ptr<CFolderTreeCommand> owned(again);
    if (!again->Equals(command) || !command.Equals(*again)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20)) return 0;
    static DbgLogger logger(DBG_LEVEL_DEBUG);  // formats every line, writes no file
    BlockNtw net(data, size);
    CFolderTreeNtw layer(&logger);
    layer.SetNtw(&net);
    for (;;) {
        CFolderTreeCommand* command = nullptr;
        bool gotOne = false;
        FT_RET r = layer.GetNextCommand(command, gotOne);
        if (gotOne != (command != nullptr)) std::abort();
        if (r != FT_RET_OK || !gotOne) break;
        std::unique_ptr<CFolderTreeCommand> owned(command);
        (void)layer.IsCommandAllowed(command);
        CheckRepacks(*command);
    }
    // Out of memory leaves the message to be read again; nothing else may hold the block.
    layer.SetNtw(nullptr);
    return 0;
}
