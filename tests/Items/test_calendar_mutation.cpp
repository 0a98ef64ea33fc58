// Damaged bodies of the contact, appointment, meeting, task, note and folder
// items, created through ItemFactory: every byte of a valid body overwritten
// with a few hostile values must either fail to parse or parse into an item
// whose own bytes parse back to the same bytes. Inputs are exactly sized heap
// copies, so any read past them is caught by AddressSanitizer.

#include <gtest/gtest.h>

#include "Items/Contact.h"
#include "Items/Directory.h"
#include "Items/ItemFactory.h"
#include "Items/Meeting.h"
#include "Items/TaskNote.h"
#include "item_io.h"

using namespace itemtest;

namespace {

// Creates an empty item of `type` through ItemFactory and checks that both the type variable
// handed to the factory and the new item's GetItemType still equal `type`; a null result is
// reported as a failure and returned as it is.
std::unique_ptr<CItemBase> Make(MESSAGE_ITEM_TYPE type)
{
    MESSAGE_ITEM_TYPE t = type;
    std::unique_ptr<CItemBase> item(ItemFactory(t));
    EXPECT_NE(nullptr, item);
    EXPECT_EQ(type, t) << "the factory keeps these types";
    if (item) {
        EXPECT_EQ(type, item->GetItemType());
    }
    return item;
}

// Gives each kind of appointment field a short value: summary, description, start date, a two-byte
// global object id, one attendee, a recurrence with one exception carrying one extra field, and
// one category. Every nested count and length then appears in the serialized body, so the mutation
// test below damages each of them.
void FillAppointment(CCalendar& c)
{
    c.SetSummary(u"S");
    c.SetDescription(u"D");
    c.SetStartDate(Date(2008, 1, 1, 9));
    const unsigned char id[] = {1, 2};
    c.SetGlobaObjectId(id, 2);
    CRecipient attendee(u"a", u"b", 1, 2);
    c.GetAttendees().Add(attendee);
    CRecurrence r;
    r.SetRecurrent(1);
    CRecException e;
    e.SetText(u"t");
    const unsigned char data[] = {7};
    CExField field(1, data, 1);
    e.GetExFields().Add(field);
    r.GetExceptions().Add(e);
    c.SetRecurrence(r);
    CRMStringArray categories;
    CRMString cat(u"c");
    categories.Add(cat);
    c.SetCategories(categories);
}

// Builds a non-empty item for each type. Meeting request and response reuse the appointment fill
// and add a sender, so their bodies hold every appointment field plus the sender. Any other type
// stays as the factory made it.
std::unique_ptr<CItemBase> Sample(MESSAGE_ITEM_TYPE type)
{
    std::unique_ptr<CItemBase> item = Make(type);
    switch (type) {
    case ITEM_TYPE_CONTACT: {
        auto* c = static_cast<CContact*>(item.get());
        c->SetFirstName(u"F");
        c->SetWorkURL(u"w");
        const unsigned char photo[] = {1, 2, 3};
        c->SetPhoto(photo, 3);
        break;
    }
    case ITEM_TYPE_CALENDAR:
        FillAppointment(*static_cast<CCalendar*>(item.get()));
        break;
    case ITEM_TYPE_MEETING_REQUEST: {
        auto* m = static_cast<CMeetingReq*>(item.get());
        FillAppointment(*m);
        m->SetSender(CRecipient(u"s", u"t"));
        break;
    }
    case ITEM_TYPE_MEETING_RESPONSE: {
        auto* m = static_cast<CMeetingResponse*>(item.get());
        FillAppointment(*m);
        m->SetSender(CRecipient(u"s", u"t"));
        break;
    }
    case ITEM_TYPE_TASK:
        static_cast<CTask*>(item.get())->SetSummary(u"T");
        break;
    case ITEM_TYPE_NOTE:
        static_cast<CNote*>(item.get())->SetText(u"N");
        break;
    case ITEM_TYPE_FOLDER:
        static_cast<CDirectory*>(item.get())->SetName(u"F");
        break;
    default:
        break;
    }
    return item;
}

}  // namespace

// For each of the seven types, the sample is serialized and parsed into a fresh factory item. The
// parse must consume the whole buffer, the two items must compare equal, and serializing the
// parsed item must give the same bytes.
TEST(ItemsFromFactory, RoundTripThroughTheBase)
{
    for (MESSAGE_ITEM_TYPE type : {ITEM_TYPE_CONTACT, ITEM_TYPE_CALENDAR, ITEM_TYPE_TASK, ITEM_TYPE_NOTE,
                                   ITEM_TYPE_FOLDER, ITEM_TYPE_MEETING_REQUEST, ITEM_TYPE_MEETING_RESPONSE}) {
        const std::unique_ptr<CItemBase> original = Sample(type);
        const Bytes bytes = Serialize(*original);
        std::unique_ptr<CItemBase> parsed = Make(type);
        unsigned int consumed = 0;
        ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(*parsed, bytes, &consumed)) << type;
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_TRUE(*parsed == *original) << type;
        EXPECT_EQ(bytes, Serialize(*parsed)) << type;
    }
}

TEST(ItemsFromFactory, DamagedBodiesFailOrParseToStableBytes)
{
    // A zero, a one, the largest positive signed byte and all ones, so a damaged length or count
    // byte becomes zero, minimal or very large.
    const unsigned char hostile[] = {0x00, 0x01, 0x7F, 0xFF};
    for (MESSAGE_ITEM_TYPE type : {ITEM_TYPE_CONTACT, ITEM_TYPE_CALENDAR, ITEM_TYPE_TASK, ITEM_TYPE_NOTE,
                                   ITEM_TYPE_FOLDER, ITEM_TYPE_MEETING_REQUEST, ITEM_TYPE_MEETING_RESPONSE}) {
        const Bytes bytes = Serialize(*Sample(type));
        for (size_t at = 0; at < bytes.size(); ++at) {
            for (unsigned char value : hostile) {
                // Each copy differs from the valid body in exactly one byte, so every failure or
                // result traces back to a single position and value.
                Bytes damaged = bytes;
                damaged[at] = value;
                std::unique_ptr<CItemBase> first = Make(type);
                unsigned int consumed = 0;
                // A refused parse is an accepted outcome. Only an item the parser accepted has to
                // write a form that parses back to itself.
                if (Parse(*first, damaged, &consumed) != MESSAGE_ITEM_RET_OK) continue;
                // A successful parse may leave damaged trailing bytes unread, but it must never
                // report more bytes consumed than it was given.
                ASSERT_LE(consumed, damaged.size());
                const Bytes again = Serialize(*first);
                // Parse what the damaged item writes into an item of its version
                // (meeting items below their version have an empty body).
                std::unique_ptr<CItemBase> second = Make(type);
                second->SetVersionFlags(first->GetVersionFlags());
                // Whatever the damaged input made of the first item, its own bytes must parse
                // without error and serialize to exactly the same bytes again.
                ASSERT_EQ(MESSAGE_ITEM_RET_OK, Parse(*second, again)) << type << " at " << at << " = " << +value;
                EXPECT_EQ(again, Serialize(*second)) << type << " at " << at << " = " << +value;
            }
        }
    }
}
