/*
 * Converts between a recipient text and its address and display name: Parse takes the text between
 * angle brackets as the address and the text between the first two double quotes as the name, and
 * ToString writes them back in quoted form.
 */
#include "MAPI/src/pimstore/EmailAddress.h"

EmailAddress EmailAddress::Parse(const CRMString& text)
{
    EmailAddress out;
    const int lt = text.Find(u'<');
    const int gt = lt >= 0 ? text.Find(u'>', lt + 1) : -1;
    if (lt >= 0 && gt > lt)
        out.m_Address = text.Mid(lt + 1, gt - lt - 1);
    const int q1 = text.Find(u'"');
    const int q2 = q1 >= 0 ? text.Find(u'"', q1 + 1) : -1;
    if (q1 >= 0 && q2 > q1)
        out.m_Name = text.Mid(q1 + 1, q2 - q1 - 1);
    if (lt < 0 && q1 < 0)
        out.m_Address = text;
    return out;
}

CRMString EmailAddress::ToString() const
{
    if (m_Name.IsEmpty())
        return m_Address;
    CRMString s(u'"');
    s += m_Name;
    s += u"\" <";
    s += m_Address;
    s += u'>';
    return s;
}
