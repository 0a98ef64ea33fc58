// ItemFactory and the type dispatch of CItemBase::operator== / operator=.
//
// This is the one place that knows every item class by its wire type.
#include "Items/ItemFactory.h"

#include <new>

#include "Items/Account.h"
#include "Items/Attachment.h"
#include "Items/Calendar.h"
#include "Items/Contact.h"
#include "Items/Directory.h"
#include "Items/Mail.h"
#include "Items/Meeting.h"
#include "Items/TaskNote.h"

namespace {

// Equality and assignment of two items of one class, reached through the base.
template <class T>
bool EqualAs(const CItemBase& a, const CItemBase& b)
{
    // A false result also covers either object not being a T.
    const T* x = dynamic_cast<const T*>(&a);
    const T* y = dynamic_cast<const T*>(&b);
    return x && y && *x == *y;
}

template <class T>
void AssignAs(CItemBase& target, const CItemBase& source)
{
    T* x = dynamic_cast<T*>(&target);
    const T* y = dynamic_cast<const T*>(&source);
    // If either cast fails, the target is silently left unchanged.
    if (x && y) *x = *y;
}

}  // namespace

CItemBase* ItemFactory(MESSAGE_ITEM_TYPE& type)
{
    // Returns nullptr for RULES, UNKNOWN, any unlisted type, or a failed allocation, since new is
    // nothrow; the caller owns a non-null result.
    switch (type) {
    case ITEM_TYPE_MAIL:
        return new (std::nothrow) CMail();
    case ITEM_TYPE_CONTACT:
        return new (std::nothrow) CContact();
    case ITEM_TYPE_CALENDAR:
        return new (std::nothrow) CCalendar();
    case ITEM_TYPE_TASK:
        return new (std::nothrow) CTask();
    case ITEM_TYPE_NOTE:
        return new (std::nothrow) CNote();
    case ITEM_TYPE_FOLDER:
        return new (std::nothrow) CDirectory();
    case ITEM_TYPE_ATTACHMENT:
        return new (std::nothrow) CAttachment(0, 0);
    case ITEM_TYPE_HTML_MAIL:
        // An HTML mail is built as CHtmlMail but type is rewritten to the plain mail type for the
        // caller.
        type = ITEM_TYPE_MAIL;
        return new (std::nothrow) CHtmlMail();
    case ITEM_TYPE_HTML_ATTACHMENT:
        type = ITEM_TYPE_ATTACHMENT;
        return new (std::nothrow) CHtmlMail();
    case ITEM_TYPE_ACCOUNT:
        return new (std::nothrow) CMAAccount();
    case ITEM_TYPE_MEETING_REQUEST:
        return new (std::nothrow) CMeetingReq();
    case ITEM_TYPE_MEETING_RESPONSE:
        return new (std::nothrow) CMeetingResponse();
    case ITEM_TYPE_RULES:    // travel only inside an account
    case ITEM_TYPE_UNKNOWN:
    default:
        return nullptr;
    }
}

bool CItemBase::operator==(const CItemBase& other) const
{
    // Items of different types are never equal; matching ones are handed to their own class's
    // operator== through the cast.
    if (m_type != other.m_type) return false;
    switch (m_type) {
    case ITEM_TYPE_MAIL:
        return EqualAs<CMail>(*this, other);
    case ITEM_TYPE_CONTACT:
        return EqualAs<CContact>(*this, other);
    case ITEM_TYPE_CALENDAR:
        return EqualAs<CCalendar>(*this, other);
    case ITEM_TYPE_TASK:
        return EqualAs<CTask>(*this, other);
    case ITEM_TYPE_NOTE:
        return EqualAs<CNote>(*this, other);
    case ITEM_TYPE_FOLDER:
        return EqualAs<CDirectory>(*this, other);
    default:
        return true;
    }
}

CItemBase& CItemBase::operator=(const CItemBase& other)
{
    // Self-assignment and assignment between different types leave the target unchanged.
    if (&other == this || m_type != other.m_type) return *this;
    switch (m_type) {
    case ITEM_TYPE_MAIL:
        // The derived class's own operator= runs through the cast, so all of its fields are copied
        // and not only the base part.
        AssignAs<CMail>(*this, other);
        break;
    case ITEM_TYPE_CONTACT:
        AssignAs<CContact>(*this, other);
        break;
    case ITEM_TYPE_CALENDAR:
        AssignAs<CCalendar>(*this, other);
        break;
    case ITEM_TYPE_TASK:
        AssignAs<CTask>(*this, other);
        break;
    case ITEM_TYPE_NOTE:
        AssignAs<CNote>(*this, other);
        break;
    case ITEM_TYPE_FOLDER:
        AssignAs<CDirectory>(*this, other);
        break;
    default:
        break;
    }
    return *this;
}
