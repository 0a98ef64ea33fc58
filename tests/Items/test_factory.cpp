// ItemFactory: the class made for each wire type, the rewritten types, and a
// default item of every class surviving serialize -> parse -> serialize.
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/Directory.h"
#include "Items/ItemFactory.h"
#include "Items/Mail.h"
#include "Items/Meeting.h"
#include "Items/TaskNote.h"
#include "item_io.h"

using namespace itemtest;

// ItemFactory takes the type by reference and may rewrite it. 7 becomes 0 and 8 becomes 6, both
// making CHtmlMail with item type 0. An attachment keeps wire type 6 but reports item type 11.
// Types 10, 11, 14 and 0xFFFFFFFF give null and stay unchanged.
TEST(ItemFactory, ClassAndTypeForEveryValue)
{
    const struct {
        uint32_t type;
        const std::type_info* cls;  // null: no item
        uint32_t typeAfter;
        uint32_t itemType;
    } cases[] = {
        {0, &typeid(CMail), 0, 0},
        {1, &typeid(CContact), 1, 1},
        {2, &typeid(CCalendar), 2, 2},
        {3, &typeid(CTask), 3, 3},
        {4, &typeid(CNote), 4, 4},
        {5, &typeid(CDirectory), 5, 5},
        {6, &typeid(CAttachment), 6, 11},
        {7, &typeid(CHtmlMail), 0, 0},
        {8, &typeid(CHtmlMail), 6, 0},
        {9, &typeid(CMAAccount), 9, 9},
        {10, nullptr, 10, 0},
        {11, nullptr, 11, 0},
        {12, &typeid(CMeetingReq), 12, 12},
        {13, &typeid(CMeetingResponse), 13, 13},
        {14, nullptr, 14, 0},
        {0xFFFFFFFF, nullptr, 0xFFFFFFFF, 0},
    };
    for (const auto& c : cases) {
        MESSAGE_ITEM_TYPE type = static_cast<MESSAGE_ITEM_TYPE>(c.type);
        std::unique_ptr<CItemBase> item(ItemFactory(type));
        // typeAfter is what is left in the caller's variable after the call, and it is checked
        // even when no item is made.
        EXPECT_EQ(c.typeAfter, static_cast<uint32_t>(type)) << c.type;
        if (!c.cls) {
            EXPECT_EQ(nullptr, item) << c.type;
            continue;
        }
        ASSERT_NE(nullptr, item) << c.type;
        // typeid on the dereferenced pointer gives the dynamic class, so a base or a different
        // subclass fails this check.
        EXPECT_EQ(*c.cls, typeid(*item)) << c.type;
        EXPECT_EQ(c.itemType, static_cast<uint32_t>(item->GetItemType())) << c.type;
        // Every created item starts with version flags 6.
        EXPECT_EQ(6u, item->GetVersionFlags()) << c.type;
    }
}

// A factory-made attachment starts with size 0 and id 0.
TEST(ItemFactory, NewAttachmentHasNoSizeAndNoId)
{
    MESSAGE_ITEM_TYPE type = ITEM_TYPE_ATTACHMENT;
    std::unique_ptr<CItemBase> item(ItemFactory(type));
    auto* a = dynamic_cast<CAttachment*>(item.get());
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0u, a->GetSize());
    EXPECT_EQ(0u, a->GetId());
}

// For each type that yields an item, a default item is serialized and parsed into a second fresh
// item. All bytes must be consumed, the two items must compare equal, and reserializing must give
// identical bytes.
TEST(ItemFactory, DefaultItemsRoundTrip)
{
    for (uint32_t t : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 13u}) {
        MESSAGE_ITEM_TYPE type = static_cast<MESSAGE_ITEM_TYPE>(t);
        std::unique_ptr<CItemBase> item(ItemFactory(type));
        ASSERT_NE(nullptr, item);
        const Bytes bytes = Serialize(*item);
        // A second variable is needed because the first call may have rewritten type (7 becomes 0,
        // 8 becomes 6), which would create a different class.
        MESSAGE_ITEM_TYPE again = static_cast<MESSAGE_ITEM_TYPE>(t);
        std::unique_ptr<CItemBase> back(ItemFactory(again));
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(*back, bytes, &consumed)) << t;
        EXPECT_EQ(bytes.size(), consumed) << t;
        EXPECT_TRUE(*back == *item) << t;
        EXPECT_EQ(bytes, Serialize(*back)) << t;
    }
}
