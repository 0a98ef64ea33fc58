#include "tools/kavro-server/MailBuilder.h"

#include <fcntl.h>
#include <gmime/gmime.h>

#include <cstring>
#include <mutex>

#include "Platform/CodePage.h"

namespace kserver {

namespace {

struct GObjectDeleter {
    void operator()(void* p) const
    {
        if (p)
            g_object_unref(p);
    }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectDeleter>;

CRMString Wide(const std::string& utf8)
{
    const std::u16string w = plat::Utf8ToWide(utf8);
    return CRMString(reinterpret_cast<const WCHAR*>(w.c_str()));
}

SYSTEMTIME ToSystemTime(time_t t)
{
    tm u {};
    ::gmtime_r(&t, &u);
    SYSTEMTIME st {};
    st.wYear = static_cast<WORD>(u.tm_year + 1900);
    st.wMonth = static_cast<WORD>(u.tm_mon + 1);
    st.wDayOfWeek = static_cast<WORD>(u.tm_wday);
    st.wDay = static_cast<WORD>(u.tm_mday);
    st.wHour = static_cast<WORD>(u.tm_hour);
    st.wMinute = static_cast<WORD>(u.tm_min);
    st.wSecond = static_cast<WORD>(u.tm_sec);
    return st;
}

// The UTC seconds of a header date; false when it is missing or out of range.
bool DateOf(GDateTime* date, time_t& out)
{
    if (!date)
        return false;
    GDateTime* utc = g_date_time_to_utc(date);
    const int year = g_date_time_get_year(utc);
    out = static_cast<time_t>(g_date_time_to_unix(utc));
    g_date_time_unref(utc);
    return year >= 1901 && year <= 2105;
}

// The date after the last ';' of the topmost Received: header.
bool ReceivedDate(GMimeObject* message, time_t& out)
{
    GMimeHeaderList* headers = g_mime_object_get_header_list(message);
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(headers, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(h), "Received") != 0)
            continue;
        const char* value = g_mime_header_get_value(h);
        const char* semi = value ? std::strrchr(value, ';') : nullptr;
        if (!semi)
            return false;
        GDateTime* date = g_mime_utils_header_decode_date(semi + 1);
        const bool ok = DateOf(date, out);
        if (date)
            g_date_time_unref(date);
        return ok;
    }
    return false;
}

void AppendAddresses(InternetAddressList* list, CStringArray& out)
{
    if (!list)
        return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            AppendAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
            continue;
        }
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        const char* name = internet_address_get_name(a);
        std::string text = addr ? addr : "";
        if (name && *name)
            text = "\"" + std::string(name) + "\" <" + text + ">";
        CRMString w = Wide(text);
        out.Add(w);
    }
}

std::string FirstAddress(InternetAddressList* list)
{
    CStringArray one;
    AppendAddresses(list, one);
    if (one.GetSize() == 0)
        return std::string();
    const WCHAR* w = one[0];
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(one[0].GetLength())));
}

bool IsAttachmentPart(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return false;
    return g_mime_part_is_attachment(GMIME_PART(part)) || g_mime_part_get_filename(GMIME_PART(part)) != nullptr;
}

// The first text/plain leaf that is not an attachment (depth first), or null.
GMimeObject* FindPlainText(GMimeObject* object)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i)
            if (GMimeObject* found = FindPlainText(g_mime_multipart_get_part(mp, i)))
                return found;
        return nullptr;
    }
    if (GMIME_IS_TEXT_PART(object) && !IsAttachmentPart(object)) {
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (g_mime_content_type_is_type(type, "text", "plain"))
            return object;
    }
    return nullptr;
}

unsigned int ImportanceFlags(GMimeObject* message)
{
    const char* importance = g_mime_object_get_header(message, "Importance");
    if (importance) {
        if (g_ascii_strncasecmp(importance, "high", 4) == 0)
            return CMail::kMailHighImportance;
        if (g_ascii_strncasecmp(importance, "low", 3) == 0)
            return CMail::kMailLowImportance;
    }
    const char* priority = g_mime_object_get_header(message, "X-Priority");
    if (priority) {
        while (*priority == ' ')
            ++priority;
        if (*priority == '1' || *priority == '2')
            return CMail::kMailHighImportance;
        if (*priority == '4' || *priority == '5')
            return CMail::kMailLowImportance;
    }
    return 0;
}

}  // namespace

void InitMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool BuildMail(const MailSource& source, CMail& mail)
{
    InitMime();
    GError* error = nullptr;
    GRef<GMimeStream> stream(g_mime_stream_fs_open(source.path.c_str(), O_RDONLY, 0, &error));
    if (!stream) {
        if (error)
            g_error_free(error);
        return false;
    }
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message)
        return false;
    GMimeObject* object = GMIME_OBJECT(message.get());

    time_t delivery = 0;
    time_t date = 0;
    const bool hasDate = DateOf(g_mime_message_get_date(message.get()), date);
    if (!ReceivedDate(object, delivery) && !(hasDate && (delivery = date, true)))
        delivery = source.mtime;
    mail.SetDeliveryDate(ToSystemTime(delivery));
    mail.SetCreationDate(ToSystemTime(hasDate ? date : delivery));
    mail.SetSendDate(ToSystemTime(hasDate ? date : delivery));
    mail.SetModificationDate(ToSystemTime(source.mtime));

    mail.SetFrom(Wide(FirstAddress(g_mime_message_get_from(message.get()))));
    mail.SetReplyTo(Wide(FirstAddress(g_mime_message_get_reply_to(message.get()))));
    const char* subject = g_mime_message_get_subject(message.get());
    mail.SetSubject(Wide(subject ? subject : ""));
    CStringArray to, cc, bcc;
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), to);
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), cc);
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_BCC), bcc);
    mail.SetTo(to);
    mail.SetCc(cc);
    mail.SetBcc(bcc);

    std::u16string body;
    if (GMimeObject* plain = FindPlainText(g_mime_message_get_mime_part(message.get()))) {
        char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(plain));
        if (text) {
            body = plat::Utf8ToWide(text);
            g_free(text);
        }
    }
    unsigned int trunk = 0;
    if (source.truncate != 0 && body.size() > source.truncate) {
        body.resize(source.truncate);
        trunk |= CMail::kTrunkBodyCut;
    }
    mail.SetBody(CRMString(reinterpret_cast<const WCHAR*>(body.c_str())));
    mail.SetTrunkMode(trunk);

    unsigned int flags = ImportanceFlags(object);
    if (source.flags.find('S') != std::string::npos)
        flags |= CMail::kMailRead;
    if (source.flags.find('R') != std::string::npos)
        flags |= CMail::kMailReplied;
    if (source.flags.find('P') != std::string::npos)
        flags |= CMail::kMailForwarded;
    mail.SetMailFlags(flags);
    mail.SetOrigRemoteId(CMail::kNoOrigRemoteId);
    return true;
}

namespace {

std::string Utf8Of(const CRMString& s)
{
    const WCHAR* w = s;
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(s.GetLength())));
}

int AddRecipients(GMimeMessage* message, GMimeAddressType type, const CStringArray& list)
{
    int count = 0;
    InternetAddressList* into = g_mime_message_get_addresses(message, type);
    for (int i = 0; i < list.GetSize(); ++i) {
        const std::string text = Utf8Of(list[i]);
        InternetAddressList* parsed = internet_address_list_parse(nullptr, text.c_str());
        if (!parsed)
            continue;
        count += internet_address_list_length(parsed);
        internet_address_list_append(into, parsed);
        g_object_unref(parsed);
    }
    return count;
}

}  // namespace

bool BuildRfc822(const CMail& mail, const std::string& fromAddress, const std::string& fromName, std::string& out,
                 int& recipients)
{
    InitMime();
    GRef<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM, fromName.empty() ? nullptr : fromName.c_str(),
                               fromAddress.c_str());
    CMail& m = const_cast<CMail&>(mail);
    recipients = AddRecipients(message.get(), GMIME_ADDRESS_TYPE_TO, m.GetTo()) +
                 AddRecipients(message.get(), GMIME_ADDRESS_TYPE_CC, m.GetCc()) +
                 AddRecipients(message.get(), GMIME_ADDRESS_TYPE_BCC, m.GetBcc());
    const std::string subject = Utf8Of(mail.GetSubject());
    g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
    const SYSTEMTIME& sent = mail.GetSendDate();
    GDateTime* date = sent.wYear >= 1901 ? g_date_time_new_utc(sent.wYear, sent.wMonth, sent.wDay, sent.wHour,
                                                               sent.wMinute, sent.wSecond)
                                         : g_date_time_new_now_utc();
    if (!date)
        date = g_date_time_new_now_utc();
    g_mime_message_set_date(message.get(), date);
    g_date_time_unref(date);
    char* id = g_mime_utils_generate_message_id("kavro-server.invalid");
    g_mime_message_set_message_id(message.get(), id);
    g_free(id);
    GMimeTextPart* body = g_mime_text_part_new_with_subtype("plain");
    const std::string text = Utf8Of(mail.GetBody());
    g_mime_text_part_set_text(body, text.c_str());
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(body));
    g_object_unref(body);
    char* bytes = g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr);
    if (!bytes)
        return false;
    out = bytes;
    g_free(bytes);
    return true;
}

}  // namespace kserver
