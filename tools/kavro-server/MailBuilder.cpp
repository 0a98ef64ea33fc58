/*
 * Turns a stored RFC 822 file into the handset's mail item, serves its attachments again by id,
 * and builds an outgoing RFC 822 message from a handset mail. MakeMail parses the file with GMime,
 * picks the plain and HTML bodies, derives dates, addresses and flags, then walks the leaf parts
 * to decide which attachments go inline. ReadAttachment parses the file again and finds the same
 * leaf through the same depth-first numbering, so ids given out by MakeMail stay valid as long as
 * the file is unchanged. BuildRfc822 goes the other way, nesting the bodies and attachments into
 * alternative and mixed multiparts. Each public entry point calls InitMime before any GMime use.
 */
#include "tools/kavro-server/MailBuilder.h"

#include <fcntl.h>
#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Platform/CodePage.h"

namespace kserver {

namespace {

// Deleter that lets GRef own one GObject reference and drop it on scope exit; a null pointer is
// skipped.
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

// Converts through gmtime_r, so the fields are UTC; tm_year counts from 1900 and tm_mon from 0,
// hence the offsets, and wMilliseconds stays 0.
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
    // The date is moved to UTC before the year is read, so the range check uses the UTC year;
    // `out` is written even when the check fails, so callers must go only by the return value.
    GDateTime* utc = g_date_time_to_utc(date);
    const int year = g_date_time_get_year(utc);
    out = static_cast<time_t>(g_date_time_to_unix(utc));
    g_date_time_unref(utc);
    return year >= 1901 && year <= 2105;
}

// The date after the last ';' of the topmost Received: header.
bool ReceivedDate(GMimeObject* message, time_t& out)
{
    // Only the first Received header in header order is used: when it has no ';' or an unreadable
    // date the result is false and later Received headers are not tried.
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

// Group addresses are flattened by recursion into their members; a mailbox with a non-empty
// display name becomes "Name" <addr>, otherwise the bare address, and a missing address gives an
// empty entry.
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

// Reuses AppendAddresses, so a group's first member counts as the first address; an empty or null
// list gives "".
std::string FirstAddress(InternetAddressList* list)
{
    CStringArray one;
    AppendAddresses(list, one);
    if (one.GetSize() == 0)
        return std::string();
    const WCHAR* w = one[0];
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(one[0].GetLength())));
}

// Only GMimePart leaves qualify; a file name alone is enough, even without an attachment
// disposition.
bool IsAttachmentPart(GMimeObject* part)
{
    if (!GMIME_IS_PART(part))
        return false;
    return g_mime_part_is_attachment(GMIME_PART(part)) || g_mime_part_get_filename(GMIME_PART(part)) != nullptr;
}

// The first text/<subtype> leaf that is not an attachment (depth first), or null.
GMimeObject* FindText(GMimeObject* object, const char* subtype)
{
    // A message/rfc822 part is neither multipart nor a text part, so the bodies of embedded
    // messages are never searched.
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i)
            if (GMimeObject* found = FindText(g_mime_multipart_get_part(mp, i), subtype))
                return found;
        return nullptr;
    }
    if (GMIME_IS_TEXT_PART(object) && !IsAttachmentPart(object)) {
        GMimeContentType* type = g_mime_object_get_content_type(object);
        if (g_mime_content_type_is_type(type, "text", subtype))
            return object;
    }
    return nullptr;
}

// Every leaf part in depth-first order (a message/rfc822 part is a leaf).
void Leaves(GMimeObject* object, std::vector<GMimeObject*>& out)
{
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(mp);
        for (int i = 0; i < n; ++i)
            Leaves(g_mime_multipart_get_part(mp, i), out);
        return;
    }
    out.push_back(object);
}

// A missing type or subtype falls back to application/octet-stream, and the result is lower-cased
// so "Image/PNG" gives "image/png".
std::string TypeOf(GMimeObject* part)
{
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* t = type ? g_mime_content_type_get_media_type(type) : nullptr;
    const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
    std::string text = std::string(t ? t : "application") + "/" + (sub ? sub : "octet-stream");
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
    return text;
}

// The decoded bytes of a leaf: a part's content, or the embedded message as written.
bool LeafBytes(GMimeObject* part, std::vector<uint8_t>& out)
{
    // The memory stream owns the byte array read at the end; the bytes are copied into `out`
    // before the GRef releases the stream. A part without content writes nothing and yields empty
    // data with true.
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        if (!inner || g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.get()) < 0)
            return false;
    } else if (GMIME_IS_PART(part)) {
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (content && g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0)
            return false;
    } else {
        return false;
    }
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    out.assign(bytes->data, bytes->data + bytes->len);
    return true;
}

// For an embedded message the name comes from the disposition filename, else its subject, else
// "message", with ".eml" added unless it already ends so in any case: "Report" gives "Report.eml",
// "a.EML" stays. Other leaves use their file name or "part<id>".
std::string LeafName(GMimeObject* part, uint64_t id)
{
    if (GMIME_IS_MESSAGE_PART(part)) {
        const char* file = g_mime_object_get_content_disposition_parameter(part, "filename");
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        const char* subject = inner ? g_mime_message_get_subject(inner) : nullptr;
        std::string name = file && *file ? file : subject && *subject ? subject : "message";
        if (name.size() < 4 || g_ascii_strcasecmp(name.c_str() + name.size() - 4, ".eml") != 0)
            name += ".eml";
        return name;
    }
    const char* file = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : nullptr;
    if (file && *file)
        return file;
    return "part" + std::to_string(id);
}

// One attachment leaf and its id, the 1-based position of the leaf among all leaves of the
// message.
struct AttachmentPart {
    uint64_t id = 0;
    GMimeObject* part = nullptr;
};

// The attachment leaves of a message with their ids, the bodies left out.
std::vector<AttachmentPart> AttachmentParts(GMimeMessage* message, GMimeObject* plain, GMimeObject* html)
{
    // The id is taken from the index among all leaves, bodies included, so leaving out the bodies
    // does not shift the ids of later leaves; a leaf that is neither an embedded message nor an
    // attachment gets no entry but still uses up its number.
    std::vector<GMimeObject*> leaves;
    if (GMimeObject* top = g_mime_message_get_mime_part(message))
        Leaves(top, leaves);
    std::vector<AttachmentPart> out;
    for (size_t i = 0; i < leaves.size(); ++i) {
        GMimeObject* leaf = leaves[i];
        if (leaf == plain || leaf == html)
            continue;
        if (GMIME_IS_MESSAGE_PART(leaf) || IsAttachmentPart(leaf))
            out.push_back({static_cast<uint64_t>(i + 1), leaf});
    }
    return out;
}

// Recurses through siblings and children; script, style and head subtrees are skipped whole. A
// CRLF is inserted before p, div, br, tr and li when the text so far does not already end in '\n',
// so "<p>a</p><p>b</p>" gives "a\r\nb".
void AppendText(xmlNode* node, std::string& out)
{
    for (; node; node = node->next) {
        if (node->type == XML_ELEMENT_NODE) {
            const char* tag = reinterpret_cast<const char*>(node->name);
            if (g_ascii_strcasecmp(tag, "script") == 0 || g_ascii_strcasecmp(tag, "style") == 0 ||
                g_ascii_strcasecmp(tag, "head") == 0)
                continue;
            const bool block = g_ascii_strcasecmp(tag, "p") == 0 || g_ascii_strcasecmp(tag, "div") == 0 ||
                               g_ascii_strcasecmp(tag, "br") == 0 || g_ascii_strcasecmp(tag, "tr") == 0 ||
                               g_ascii_strcasecmp(tag, "li") == 0;
            if (block && !out.empty() && out.back() != '\n')
                out += "\r\n";
            AppendText(node->children, out);
        } else if (node->type == XML_TEXT_NODE && node->content) {
            out += reinterpret_cast<const char*>(node->content);
        }
    }
}

// The text of an HTML document (no network, no DTD loading).
std::string HtmlText(const std::string& html)
{
    if (html.empty())
        return std::string();
    // RECOVER makes libxml build a tree from broken markup, and NOERROR and NOWARNING keep its
    // messages quiet; a document that still fails to parse gives "".
    htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8",
                                    HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                        HTML_PARSE_RECOVER);
    if (!doc)
        return std::string();
    std::string text;
    AppendText(xmlDocGetRootElement(doc), text);
    xmlFreeDoc(doc);
    return text;
}

// A null part gives ""; the text GMime returns is copied and then freed with g_free.
std::string PartText(GMimeObject* part)
{
    if (!part)
        return std::string();
    char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

// The returned message carries a reference the caller owns; the local GRefs drop only the
// references held here to the stream and parser.
GMimeMessage* ParseFile(const std::string& path)
{
    GError* error = nullptr;
    GRef<GMimeStream> stream(g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, &error));
    if (!stream) {
        if (error)
            g_error_free(error);
        return nullptr;
    }
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), nullptr);
}

// Importance is checked first by prefix, so "High" or "high-ish" both count; only when it is
// missing or neither high nor low does X-Priority decide, by its first non-space digit, e.g. "2
// (High)" gives high and "3" gives 0.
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

// g_mime_init runs once for the whole process even when several threads reach this first.
void InitMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Returns null only when the file cannot be opened or parsed; every later step falls back to
// defaults instead of failing.
std::unique_ptr<CMail> MakeMail(const MailSource& source)
{
    InitMime();
    GRef<GMimeMessage> message(ParseFile(source.path));
    if (!message)
        return nullptr;
    GMimeObject* object = GMIME_OBJECT(message.get());
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    GMimeObject* plain = top ? FindText(top, "plain") : nullptr;
    GMimeObject* htmlPart = top ? FindText(top, "html") : nullptr;

    std::u16string body;
    std::string html;
    if (htmlPart) {
        html = PartText(htmlPart);
        // NUL bytes are removed here so the size used for the HTML length check below matches what
        // PackHtml will emit.
        html.erase(std::remove(html.begin(), html.end(), '\0'), html.end());
    }
    // The plain part wins; without one the body is the text extracted from the HTML, and with
    // neither it is empty.
    body = plat::Utf8ToWide(plain ? PartText(plain) : HtmlText(html));
    unsigned int trunk = 0;
    if (source.truncate != 0 && body.size() > source.truncate) {
        body.resize(source.truncate);
        trunk |= CMail::kTrunkBodyCut;
    }
    // PackHtml emits one code unit for every two bytes of the text plus its closing zero byte,
    // i.e. (size + 1) rounded up over 2: 5 bytes give 3 units and 6 bytes give 4.
    const size_t htmlUnits = (html.size() + 2) / 2;
    // Example: truncate 1000, a 600-character body and 900 HTML bytes give 451 units, 1051 in
    // total, so the HTML is dropped and a plain CMail is built. The check runs after the body cut,
    // so it uses the cut length.
    if (htmlPart && source.truncate != 0 && body.size() + htmlUnits > source.truncate) {
        htmlPart = nullptr;   // the HTML body is dropped, the text stays
        trunk |= CMail::kTrunkBodyCut;
    }
    std::unique_ptr<CMail> mail(htmlPart ? new CHtmlMail : new CMail);

    time_t delivery = 0;
    time_t date = 0;
    const bool hasDate = DateOf(g_mime_message_get_date(message.get()), date);
    // When Received gives no date, the comma expression copies Date: into `delivery` and makes the
    // test true; with neither, the file's mtime is used.
    if (!ReceivedDate(object, delivery) && !(hasDate && (delivery = date, true)))
        delivery = source.mtime;
    mail->SetDeliveryDate(ToSystemTime(delivery));
    mail->SetCreationDate(ToSystemTime(hasDate ? date : delivery));
    mail->SetSendDate(ToSystemTime(hasDate ? date : delivery));
    mail->SetModificationDate(ToSystemTime(source.mtime));

    mail->SetFrom(Wide(FirstAddress(g_mime_message_get_from(message.get()))));
    mail->SetReplyTo(Wide(FirstAddress(g_mime_message_get_reply_to(message.get()))));
    const char* subject = g_mime_message_get_subject(message.get());
    mail->SetSubject(Wide(subject ? subject : ""));
    CStringArray to, cc, bcc;
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), to);
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_CC), cc);
    AppendAddresses(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_BCC), bcc);
    mail->SetTo(to);
    mail->SetCc(cc);
    mail->SetBcc(bcc);
    mail->SetBody(CRMString(reinterpret_cast<const WCHAR*>(body.data()), static_cast<int>(body.size())));
    if (htmlPart)
        mail->SetHtmlBody(PackHtml(html));
    mail->SetTrunkMode(trunk);

    unsigned int flags = ImportanceFlags(object);
    // The Maildir letters are looked for anywhere in the flag text, so their order and any other
    // letters do not matter.
    if (source.flags.find('S') != std::string::npos)
        flags |= CMail::kMailRead;
    if (source.flags.find('R') != std::string::npos)
        flags |= CMail::kMailReplied;
    if (source.flags.find('P') != std::string::npos)
        flags |= CMail::kMailForwarded;
    mail->SetMailFlags(flags);
    uint64_t orig = CMail::kNoOrigRemoteId;
    if (source.findMessageId) {
        const char* reply = g_mime_object_get_header(object, "In-Reply-To");
        if (reply) {
            std::string id = reply;
            // The id is taken between the first '<' and the next '>' after it; without both, the
            // whole header text is used. g_strstrip trims the string in place and the trimmed text
            // is what is looked up.
            const size_t open = id.find('<'), close = id.find('>', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && close != std::string::npos)
                id = id.substr(open + 1, close - open - 1);
            // A lookup result of 0 means the replied mail is unknown, and kNoOrigRemoteId is kept.
            if (const uint64_t sid = source.findMessageId(g_strstrip(id.data())); sid != 0)
                orig = sid;
        }
    }
    mail->SetOrigRemoteId(orig);

    // Attachments: inline while they fit the rules and the block, else restricted.
    uint64_t inlineTotal = 0;
    for (const AttachmentPart& a : AttachmentParts(message.get(), plain, htmlPart)) {
        std::vector<uint8_t> data;
        if (!LeafBytes(a.part, data))
            continue;
        CAttachment attachment(0, a.id);
        const std::string name = LeafName(a.part, a.id);
        const std::string mime = GMIME_IS_MESSAGE_PART(a.part) ? "message/rfc822" : TypeOf(a.part);
        const uint64_t size = data.size();
        // An estimate of the serialized size with this attachment: the mail so far, which already
        // includes earlier inline attachments, plus 64 bytes, the name and type as two bytes a
        // character, and the data.
        const uint64_t room = static_cast<uint64_t>(mail->NeedSerializeSpace()) + 64 + name.size() * 2 +
                              mime.size() * 2 + size;
        // All three limits must hold. Example: attachSize 50000, a 30000-byte part, 40000 bytes
        // already inline and maxAttachTotal 60000 give 70000, so the part is restricted. With
        // attachSize at its default 0, only empty parts go inline.
        const bool sendInline = size <= source.attachSize && inlineTotal + size <= source.maxAttachTotal &&
                                room <= source.maxItemBytes;
        const auto clipped = static_cast<unsigned int>(std::min<uint64_t>(size, 0xFFFFFFFFu));
        // A restricted attachment is added with null data but its real size, clipped to 32 bits;
        // when Add fails the part is left out and its id is not given to any other part.
        if (attachment.Add(Wide(name), Wide(mime), sendInline ? data.data() : nullptr, clipped) !=
            MESSAGE_ITEM_RET_OK)
            continue;
        if (sendInline)
            inlineTotal += size;
        mail->GetAttachments().Add(attachment);
    }
    return mail;
}

// Builds a mail with MakeMail and then assigns it through CMail's assignment, so `mail` receives
// the fields CMail copies.
bool BuildMail(const MailSource& source, CMail& mail)
{
    std::unique_ptr<CMail> made = MakeMail(source);
    if (!made)
        return false;
    mail = *made;
    return true;
}

// Example: "abc" becomes the bytes a b c 0 and the units 0x6261 and 0x0063; "ab" becomes a b 0 and
// the units 0x6261 and 0x0000. NUL bytes in the input are removed first, so the only zero byte is
// the closing one.
CRMString PackHtml(const std::string& utf8)
{
    std::u16string units;
    units.reserve(utf8.size() / 2 + 1);
    std::string bytes;
    bytes.reserve(utf8.size() + 1);
    for (char c : utf8)
        if (c != '\0')
            bytes.push_back(c);
    bytes.push_back('\0');
    for (size_t i = 0; i < bytes.size(); i += 2) {
        const auto lo = static_cast<uint8_t>(bytes[i]);
        const auto hi = i + 1 < bytes.size() ? static_cast<uint8_t>(bytes[i + 1]) : 0u;
        units.push_back(static_cast<char16_t>(lo | (hi << 8)));
    }
    // The length counts the last unit even when it is all zero (an even byte count).
    CRMString packed;
    WCHAR* buffer = packed.GetBufferSetLength(static_cast<int>(units.size()));
    std::memcpy(buffer, units.data(), units.size() * sizeof(char16_t));
    return packed;
}

// Reads the low byte, then the high byte of each unit and stops at the first zero byte in either
// half, so the closing zero written by PackHtml ends the text.
std::string UnpackHtml(const CRMString& packed)
{
    const WCHAR* w = packed;
    std::string out;
    for (int i = 0; w && i < packed.GetLength(); ++i) {
        const auto lo = static_cast<char>(w[i] & 0xFF), hi = static_cast<char>((w[i] >> 8) & 0xFF);
        if (lo == '\0')
            break;
        out.push_back(lo);
        if (hi == '\0')
            break;
        out.push_back(hi);
    }
    return out;
}

// Rebuilds the same leaf list MakeMail used, with the bodies found by the same FindText calls, and
// returns the part whose id matches; false when no leaf has that id or its bytes cannot be read.
bool ReadAttachment(const std::string& path, uint64_t id, AttachmentData& out)
{
    InitMime();
    GRef<GMimeMessage> message(ParseFile(path));
    if (!message)
        return false;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    GMimeObject* plain = top ? FindText(top, "plain") : nullptr;
    GMimeObject* html = top ? FindText(top, "html") : nullptr;
    for (const AttachmentPart& a : AttachmentParts(message.get(), plain, html)) {
        if (a.id != id)
            continue;
        out.name = LeafName(a.part, a.id);
        out.mime = GMIME_IS_MESSAGE_PART(a.part) ? "message/rfc822" : TypeOf(a.part);
        return LeafBytes(a.part, out.data);
    }
    return false;
}

// Returns "" both for an unreadable file and for a message without a Message-ID.
std::string MessageIdOf(const std::string& path)
{
    InitMime();
    GRef<GMimeMessage> message(ParseFile(path));
    const char* id = message ? g_mime_message_get_message_id(message.get()) : nullptr;
    return id ? id : "";
}

namespace {

std::string Utf8Of(const CRMString& s)
{
    const WCHAR* w = s;
    return plat::WideToUtf8(std::u16string_view(w ? w : u"", static_cast<size_t>(s.GetLength())));
}

// Collects bare addresses only, flattening groups and skipping empty ones; display names are
// dropped.
void CollectAddresses(InternetAddressList* list, std::vector<std::string>& out)
{
    const int n = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
            continue;
        }
        const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
        if (addr && *addr)
            out.push_back(addr);
    }
}

// Each handset entry is parsed on its own, so one text may add several addresses; an entry GMime
// cannot parse is skipped. The parsed list is released after its addresses are appended to the
// message's list.
void AddRecipients(GMimeMessage* message, GMimeAddressType type, const CStringArray& list,
                   std::vector<std::string>& recipients)
{
    InternetAddressList* into = g_mime_message_get_addresses(message, type);
    for (int i = 0; i < list.GetSize(); ++i) {
        const std::string text = Utf8Of(list[i]);
        InternetAddressList* parsed = internet_address_list_parse(nullptr, text.c_str());
        if (!parsed)
            continue;
        CollectAddresses(parsed, recipients);
        internet_address_list_append(into, parsed);
        g_object_unref(parsed);
    }
}

// Returns a new part whose single reference the caller owns.
GMimeObject* TextPart(const char* subtype, const std::string& text)
{
    GMimeTextPart* part = g_mime_text_part_new_with_subtype(subtype);
    g_mime_text_part_set_text(part, text.c_str());
    return GMIME_OBJECT(part);
}

}  // namespace

// Returns false only when GMime cannot serialize the message; `recipients` is cleared first and
// gets the Bcc addresses too, so all recipients can be given to the transport.
bool BuildRfc822(const CMail& mail, const Rfc822Options& options, std::string& out,
                 std::vector<std::string>& recipients, std::string* delivered)
{
    InitMime();
    recipients.clear();
    GRef<GMimeMessage> message(g_mime_message_new(TRUE));
    g_mime_message_add_mailbox(message.get(), GMIME_ADDRESS_TYPE_FROM,
                               options.fromName.empty() ? nullptr : options.fromName.c_str(),
                               options.fromAddress.c_str());
    AddRecipients(message.get(), GMIME_ADDRESS_TYPE_TO, mail.GetTo(), recipients);
    AddRecipients(message.get(), GMIME_ADDRESS_TYPE_CC, mail.GetCc(), recipients);
    AddRecipients(message.get(), GMIME_ADDRESS_TYPE_BCC, mail.GetBcc(), recipients);
    const std::string subject = Utf8Of(mail.GetSubject());
    g_mime_message_set_subject(message.get(), subject.c_str(), "utf-8");
    const SYSTEMTIME& sent = mail.GetSendDate();
    // A send year below 1901 means no date and uses now; g_date_time_new_utc returns null for
    // invalid fields, which also falls back to now.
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
    // References is set to the same single bracketed id as In-Reply-To.
    if (!options.inReplyTo.empty()) {
        const std::string value = "<" + options.inReplyTo + ">";
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "In-Reply-To", value.c_str(), nullptr);
        g_mime_object_set_header(GMIME_OBJECT(message.get()), "References", value.c_str(), nullptr);
    }

    GRef<GMimeObject> body(TextPart("plain", Utf8Of(mail.GetBody())));
    // Only a mail with non-zero Flags() has its packed HTML body read, and an empty unpacked text
    // keeps the single text/plain body.
    if (mail.Flags() != 0) {
        const std::string html = UnpackHtml(mail.GetHtmlBody());
        if (!html.empty()) {
            // multipart_add takes its own reference to each child, so the GRefs can drop theirs;
            // resetting `body` releases the plain part's original reference while the alternative
            // still holds it.
            GMimeMultipart* alternative = g_mime_multipart_new_with_subtype("alternative");
            g_mime_multipart_add(alternative, body.get());
            GRef<GMimeObject> htmlPart(TextPart("html", html));
            g_mime_multipart_add(alternative, htmlPart.get());
            body.reset(GMIME_OBJECT(alternative));
        }
    }
    GMimeMultipart* mixed = nullptr;
    const CAttachmentArray& attachments = mail.GetAttachments();
    for (int i = 0; i < attachments.GetSize(); ++i) {
        const CAttachment& a = attachments[i];
        CRMString name, mime;
        unsigned char* data = nullptr;
        unsigned int size = 0;
        // Restricted attachments and those without data are skipped, so a mail whose attachments
        // are all skipped keeps its body as the top part.
        if (a.IsRestricted() || a.Get(name, mime, &data, &size) != MESSAGE_ITEM_RET_OK || !data)
            continue;   // nothing to send: its bytes are not on the handset
        // The mixed container is created on the first attachment that is sent, with the body as
        // its first child; until then no multipart exists.
        if (!mixed) {
            mixed = g_mime_multipart_new_with_subtype("mixed");
            g_mime_multipart_add(mixed, body.get());
        }
        std::string type = Utf8Of(mime);
        // A type without '/' is replaced, so the split below always finds a slash.
        if (type.find('/') == std::string::npos)
            type = "application/octet-stream";
        const size_t slash = type.find('/');
        GRef<GMimePart> part(g_mime_part_new_with_type(type.substr(0, slash).c_str(), type.substr(slash + 1).c_str()));
        GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(reinterpret_cast<const char*>(data), size));
        GRef<GMimeDataWrapper> wrapper(
            g_mime_data_wrapper_new_with_stream(stream.get(), GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part.get(), wrapper.get());
        // Base64 is forced so binary data survives any transport; the file name falls back to
        // "noname.bin" when empty.
        g_mime_part_set_content_encoding(part.get(), GMIME_CONTENT_ENCODING_BASE64);
        const std::string file = Utf8Of(name);
        g_mime_object_set_disposition(GMIME_OBJECT(part.get()), GMIME_DISPOSITION_ATTACHMENT);
        g_mime_part_set_filename(part.get(), file.empty() ? "noname.bin" : file.c_str());
        g_mime_multipart_add(mixed, GMIME_OBJECT(part.get()));
    }
    if (mixed)
        body.reset(GMIME_OBJECT(mixed));
    g_mime_message_set_mime_part(message.get(), body.get());
    char* bytes = g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr);
    if (!bytes)
        return false;
    out = bytes;
    g_free(bytes);
    // The copy for recipients is the same message serialized again after removing the Bcc header,
    // so both texts share the Message-ID and Date.
    if (delivered) {
        g_mime_object_remove_header(GMIME_OBJECT(message.get()), "Bcc");
        bytes = g_mime_object_to_string(GMIME_OBJECT(message.get()), nullptr);
        if (!bytes)
            return false;
        *delivered = bytes;
        g_free(bytes);
    }
    return true;
}

}  // namespace kserver
