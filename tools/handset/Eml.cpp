/*
 * Converts between MIME messages and messages in the device's message store, using GMime for
 * parsing and writing. Import first repairs broken header blocks in the raw text and then parses
 * it. It walks the MIME tree to pick one plain body and one HTML body, keeping every other part as
 * an attachment. It then creates a message in a folder and writes its properties, body streams,
 * recipients and attachments before saving it. Export reads the properties and the recipient and
 * attachment tables back. It builds a plain, HTML or alternative body, wrapped in multipart/mixed
 * when attachments exist. Both entry points initialise GMime before their first call into it.
 */
#include "tools/handset/Eml.h"

#include <gmime/gmime.h>
#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "Platform/Clock.h"

namespace handset {

namespace {

// GMime is initialised once per process; it stays up until exit.
void InitGMime()
{
    // A function-local static is initialised once even when first reached from several threads, so
    // g_mime_init runs once. Nothing calls g_mime_shutdown.
    static const bool done = [] {
        g_mime_init();
        return true;
    }();
    (void)done;
}

// Owns one GObject reference.
template <class T>
struct GRef {
    // Takes over a reference the caller already holds without adding one, so it must get a fresh
    // *_new result, never a borrowed pointer. Copying is deleted so that the reference is dropped
    // only once.
    T* p = nullptr;
    explicit GRef(T* t = nullptr) : p(t) {}
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
    ~GRef()
    {
        if (p)
            g_object_unref(p);
    }
};

// Owns a g_malloc'd string.
struct GText {
    // g_free accepts null, so a GText holding no string is valid, and Str turns that into "".
    char* p = nullptr;
    explicit GText(char* t) : p(t) {}
    GText(const GText&) = delete;
    GText& operator=(const GText&) = delete;
    ~GText() { g_free(p); }
    std::string Str() const { return p ? std::string(p) : std::string(); }
};

// The number of 100-nanosecond FILETIME ticks between the FILETIME origin and the Unix epoch.
constexpr ULONGLONG kUnixEpochAsFileTime = 116444736000000000ull;

// Times before 1601 become 0.
FILETIME FileTimeFromUnix(gint64 t)
{
    // kEpochSeconds is 11644473600. Example: t = 0 gives 116444736000000000 ticks. Any t below
    // -11644473600 yields 0 instead of wrapping the unsigned value. The result is split into the
    // low and high DWORDs.
    constexpr gint64 kEpochSeconds = static_cast<gint64>(kUnixEpochAsFileTime / 10000000ull);
    const ULONGLONG v =
        t < -kEpochSeconds ? 0 : static_cast<ULONGLONG>(t + kEpochSeconds) * 10000000ull;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

gint64 UnixFromFileTime(const FILETIME& ft)
{
    // Rebuilds the 64-bit tick count, truncates it to whole seconds, then subtracts the epoch
    // offset. Times before the Unix epoch come out negative.
    const ULONGLONG v = (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (static_cast<gint64>(v / 10000000ull)) -
           static_cast<gint64>(kUnixEpochAsFileTime / 10000000ull);
}

struct Mailbox {
    std::string name, address;
};

// The mailboxes of a list, groups flattened.
void Mailboxes(InternetAddressList* list, std::vector<Mailbox>* out)
{
    // A group is replaced in place by its members through recursion, so a group of two members
    // adds two mailboxes. A missing name or address becomes "".
    if (!list)
        return;
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            Mailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const char* name = internet_address_get_name(a);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            out->push_back({name ? name : "", addr ? addr : ""});
        }
    }
}

struct Attachment {
    std::string name, mimeType, data;
};

struct Parsed {
    // haveBody and haveHtml record that the first part of each kind has been taken; later text
    // parts of that kind become attachments.
    std::string body, html;  // UTF-8, whole (NULs kept)
    bool haveBody = false, haveHtml = false;
    std::vector<Attachment> attachments;
    std::vector<std::string> notes;  // what the import changed or guessed
};

// Copies the memory stream's whole byte array using its length, so NUL bytes survive. The stream
// must be a memory stream.
std::string StreamBytes(GMimeStream* s)
{
    GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(s));
    return a ? std::string(reinterpret_cast<const char*>(a->data), a->len) : std::string();
}

std::string MimeTypeOf(GMimeObject* part)
{
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    // The returned "type/subtype" string is freed by GText. A part without a content type is
    // treated as application/octet-stream.
    GText t(ct ? g_mime_content_type_get_mime_type(ct) : nullptr);
    return t.p ? t.Str() : "application/octet-stream";
}

// The content of a leaf part with its transfer encoding undone.
std::string DecodedBytes(GMimePart* leaf)
{
    // Writing the data wrapper to a stream undoes the transfer encoding, such as base64 or
    // quoted-printable. It does not convert the charset.
    GMimeDataWrapper* content = g_mime_part_get_content(leaf);
    if (!content)
        return std::string();
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_data_wrapper_write_to_stream(content, mem.p);
    return StreamBytes(mem.p);
}

bool IsUtf8Charset(const char* charset)
{
    if (!charset)
        return true;  // no charset: US-ASCII, a subset
    // The name is canonicalised before the case-insensitive compare, so variant spellings that
    // GMime knows reduce to one of these names.
    const char* canon = g_mime_charset_canon_name(charset);
    return canon && (g_ascii_strcasecmp(canon, "utf-8") == 0 ||
                     g_ascii_strcasecmp(canon, "us-ascii") == 0 ||
                     g_ascii_strcasecmp(canon, "ascii") == 0);
}

// A text part's content as UTF-8 of its whole length (NUL bytes kept). UTF-8 and
// ASCII content is passed on as it is: the conversion to UTF-16 later turns invalid
// sequences into U+FFFD instead of dropping them. Other charsets go through iconv.
std::string TextUtf8(GMimePart* leaf)
{
    const std::string raw = DecodedBytes(leaf);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(leaf), "charset");
    if (IsUtf8Charset(charset))
        return raw;
    // The filter is null when iconv cannot convert from the named charset.
    GMimeFilter* filter = g_mime_filter_charset_new(charset, "utf-8");
    if (!filter)
        return raw;  // a charset iconv does not know: read as UTF-8
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    GRef<GMimeStream> filtered(g_mime_stream_filter_new(mem.p));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.p), filter);
    // The filter stream holds its own reference to the filter once it is added, so this one can be
    // dropped at once.
    g_object_unref(filter);
    g_mime_stream_write(filtered.p, raw.data(), raw.size());
    // Flushing pushes out bytes the charset filter may still hold, such as an unfinished sequence
    // at the end. Without it the tail of the text could be lost.
    g_mime_stream_flush(filtered.p);
    return StreamBytes(mem.p);
}

// A part whose Content-Type is "text" alone (no subtype) is text/plain (RFC 2045 5.2);
// GMime reads that header as application/octet-stream, so the header as written is
// looked at too.
bool IsPlainText(GMimeObject* part)
{
    GMimeContentType* ct = g_mime_object_get_content_type(part);
    if (ct && g_mime_content_type_is_type(ct, "text", "plain"))
        return true;
    const char* raw = g_mime_object_get_header(part, "Content-Type");
    if (!raw)
        return false;
    std::string v = raw;
    // Parameters after ';' and the blanks around the type are removed, so "text ; charset=x"
    // compares as "text".
    v = v.substr(0, v.find(';'));
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back())))
        v.pop_back();
    size_t b = 0;
    while (b < v.size() && std::isspace(static_cast<unsigned char>(v[b])))
        ++b;
    return g_ascii_strcasecmp(v.substr(b).c_str(), "text") == 0;
}

// The whole part, headers and content, as it would be written.
std::string WholePart(GMimeObject* part)
{
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(part, nullptr, mem.p);
    return StreamBytes(mem.p);
}

// Walks the MIME tree depth first, in document order.
void Collect(GMimeObject* part, Parsed* out, int depth = 0)
{
    if (!part)
        return;
    // Depth counts nested multipart levels. At kMaxMimeDepth the subtree is not walked any further
    // but written out, headers included, as a single attachment, which bounds the recursion.
    if (depth >= kMaxMimeDepth) {
        // Deeper than any real message nests: kept whole as one attachment.
        Attachment a;
        a.name = "nested-part.eml";
        a.mimeType = "message/rfc822";
        a.data = WholePart(part);
        out->attachments.push_back(std::move(a));
        out->notes.push_back("parts nested deeper than " + std::to_string(kMaxMimeDepth) +
                             " levels kept as one attachment");
        return;
    }
    if (GMIME_IS_MULTIPART(part)) {
        GMimeMultipart* mp = GMIME_MULTIPART(part);
        const int n = g_mime_multipart_get_count(mp);
        if (n == 0) {
            // The boundary never appears: the text is all in the prologue. Kept as the
            // body, as mail readers show it.
            const char* text = g_mime_multipart_get_prologue(mp);
            // The prologue is used only when it is non-empty and no plain body has been taken yet.
            if (text && *text && !out->haveBody) {
                out->body = text;
                out->haveBody = true;
                out->notes.push_back("multipart without its boundary: its text kept as the body");
            }
            return;
        }
        // Each child is visited one level deeper, in order. Message parts do not recurse; they are
        // handled below.
        for (int i = 0; i < n; ++i)
            Collect(g_mime_multipart_get_part(mp, i), out, depth + 1);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(part)) {
        // An attached message stays one attachment, written out whole.
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        GRef<GMimeStream> mem(g_mime_stream_mem_new());
        if (inner)
            g_mime_object_write_to_stream(GMIME_OBJECT(inner), nullptr, mem.p);
        Attachment a;
        const char* subject = inner ? g_mime_message_get_subject(inner) : nullptr;
        a.name = (subject && *subject ? std::string(subject) : std::string("message")) + ".eml";
        a.mimeType = "message/rfc822";
        a.data = StreamBytes(mem.p);
        out->attachments.push_back(std::move(a));
        return;
    }
    // Objects that are neither multipart, message part nor leaf part are dropped without a note.
    if (!GMIME_IS_PART(part))
        return;
    GMimePart* leaf = GMIME_PART(part);
    // A part whose disposition marks it as an attachment always becomes one, even when it is
    // text/plain.
    const bool attachment = g_mime_part_is_attachment(leaf);
    if (!attachment) {
        GMimeContentType* ct = g_mime_object_get_content_type(part);
        const bool plain = IsPlainText(part);
        const bool html = g_mime_content_type_is_type(ct, "text", "html");
        // The first inline text/plain part and the first inline text/html part become the bodies.
        // Every later one, and every other inline part, falls through to the attachment code.
        // Example: alternative(plain, html) followed by another inline plain part gives both
        // bodies plus one attachment with no name.
        if ((plain && !out->haveBody) || (html && !out->haveHtml)) {
            std::string text = TextUtf8(leaf);
            if (plain) {
                out->body = std::move(text);
                out->haveBody = true;
            } else {
                out->html = std::move(text);
                out->haveHtml = true;
            }
            return;
        }
    }
    Attachment a;
    const char* filename = g_mime_part_get_filename(leaf);
    // A part without a filename parameter gives an attachment with an empty name.
    a.name = filename ? filename : "";
    a.mimeType = MimeTypeOf(part);
    a.data = DecodedBytes(leaf);
    out->attachments.push_back(std::move(a));
}

bool IsHeaderFieldLine(const std::string& line)
{
    // field-name = 1*(printable US-ASCII except ':'), then ':'.
    size_t i = 0;
    // The bounds exclude blanks, controls and DEL. Bytes from 0x80 up fail one of the two
    // comparisons whether char is signed or not. Examples: "Subject: x" stops at i = 7 and is a
    // field; "Subject x" and ": x" are not.
    while (i < line.size() && line[i] > ' ' && line[i] < 0x7F && line[i] != ':')
        ++i;
    return i > 0 && i < line.size() && line[i] == ':';
}

// The boundary parameters declared anywhere in the text (a superset of the real ones
// is harmless: a line is a boundary only when it is "--" and one of them exactly).
std::vector<std::string> DeclaredBoundaries(const std::string& mime)
{
    std::vector<std::string> out;
    // A lower-case copy of the same length finds "boundary=" in any case, while the value is cut
    // from the original so it keeps its case.
    std::string lower(mime.size(), '\0');
    for (size_t i = 0; i < mime.size(); ++i)
        lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(mime[i])));
    for (size_t at = lower.find("boundary="); at != std::string::npos;
         at = lower.find("boundary=", at + 1)) {
        size_t i = at + 9;
        std::string b;
        if (i < mime.size() && mime[i] == '"') {
            const size_t end = mime.find('"', i + 1);
            // A quoted value without a closing quote is skipped.
            if (end == std::string::npos)
                continue;
            b = mime.substr(i + 1, end - i - 1);
        } else {
            // An unquoted value ends at a blank, CR, LF or ';'. A NUL byte also ends it, because
            // strchr matches the terminator.
            while (i < mime.size() && !std::strchr(" \t\r\n;", mime[i]))
                b.push_back(mime[i++]);
        }
        // Empty values and values over 200 bytes are not taken as boundaries.
        if (!b.empty() && b.size() <= 200)
            out.push_back(b);
    }
    return out;
}

// Repairs header blocks before the parser sees them: in the top block and in the
// block after each declared boundary line, NUL bytes become U+FFFD, and a line that
// is neither a header field nor a continuation ends the block (an empty line is put
// before it, so it starts the body instead of being swallowed as a header).
std::string RepairHeaderBlocks(const std::string& mime, std::vector<std::string>* notes)
{
    const std::vector<std::string> boundaries = DeclaredBoundaries(mime);
    std::string out;
    out.reserve(mime.size() + 16);
    // inHeader starts true for the top block. It turns false at the first empty line or non-header
    // line, and true again after a line that is exactly "--" plus a declared boundary. nulNoted
    // and endNoted add each note only once.
    bool inHeader = true, nulNoted = false, endNoted = false;
    size_t at = 0;
    while (at < mime.size()) {
        size_t nl = mime.find('\n', at);
        // line keeps its own line ending and is copied out unchanged; bare, without trailing CR
        // and LF, is used only for the tests.
        const size_t next = nl == std::string::npos ? mime.size() : nl + 1;
        std::string line = mime.substr(at, next - at);
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r'))
            bare.pop_back();
        if (inHeader) {
            if (bare.empty()) {
                inHeader = false;
            } else if (bare[0] != ' ' && bare[0] != '\t' && !IsHeaderFieldLine(bare)) {
                // The inserted empty line copies the ending of the offending line. For "junk\r\n",
                // line is 6 bytes and bare 4, so "\r\n" is inserted. For "junk\n", or a last line
                // with no ending, "\n" is inserted.
                out += line.size() > bare.size() + 1 ? "\r\n" : "\n";
                inHeader = false;
                if (!endNoted)
                    notes->push_back("a header block without its empty line: the body starts "
                                     "at the first line that is not a header");
                endNoted = true;
            } else if (bare.find('\0') != std::string::npos) {
                std::string fixed;
                for (char c : line)
                    fixed += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
                line = fixed;
                if (!nulNoted)
                    notes->push_back("NUL bytes in header lines replaced by U+FFFD");
                nulNoted = true;
            }
        } else if (bare.size() > 2 && bare[0] == '-' && bare[1] == '-') {
            std::string b = bare.substr(2);
            while (!b.empty() && (b.back() == ' ' || b.back() == '\t'))
                b.pop_back();
            for (const auto& d : boundaries)
                if (b == d)
                    inHeader = true;
        }
        out += line;
        at = next;
    }
    return out;
}

// "hh:mm" not followed by ":ss" gets ":00", so a date without seconds keeps its minute.
std::string AddMissingSeconds(const std::string& date)
{
    const auto digit = [&](size_t k) {
        return k < date.size() && std::isdigit(static_cast<unsigned char>(date[k]));
    };
    for (size_t i = 0; i < date.size(); ++i) {
        // Only the start of a digit run is tried, so a number's inner digits never begin a match.
        // The search stops at the first "h:mm" or "hh:mm" whose minutes are exactly two digits.
        if (!digit(i) || (i > 0 && digit(i - 1)))
            continue;
        const size_t colon = digit(i + 1) ? i + 2 : i + 1;
        if (colon >= date.size() || date[colon] != ':' || !digit(colon + 1) || !digit(colon + 2) ||
            digit(colon + 3))
            continue;
        const size_t end = colon + 3;
        if (end < date.size() && date[end] == ':')
            return date;  // has its seconds
        // Example: " 9:05 +0100" finds '9', its colon, then "05" followed by a blank. end falls
        // after "05", giving " 9:05:00 +0100". A date with "9:05:30" is returned unchanged.
        return date.substr(0, end) + ":00" + date.substr(end);
    }
    return date;
}

// "NAME <>" (a sender with an empty address): the name, unquoted.
std::string NameBeforeEmptyAddress(const char* header)
{
    if (!header)
        return std::string();
    std::string v = header;
    // Only the first "<>" counts. The text before it is trimmed, one pair of surrounding quotes is
    // removed, and encoded words are decoded. The result is "" when there is no "<>", so no sender
    // is recorded.
    const size_t lt = v.find("<>");
    if (lt == std::string::npos)
        return std::string();
    std::string name = v.substr(0, lt);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back())))
        name.pop_back();
    size_t b = 0;
    while (b < name.size() && std::isspace(static_cast<unsigned char>(name[b])))
        ++b;
    name = name.substr(b);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    GText decoded(g_mime_utils_header_decode_phrase(nullptr, name.c_str()));
    return decoded.p ? decoded.Str() : name;
}

// A text property written through a stream, so that it keeps every code unit
// (SetProps takes NUL-terminated strings).
bool WriteTextStream(IMAPIProp* obj, ULONG tag, const std::u16string& text)
{
    LPUNKNOWN unk = nullptr;
    // The property is opened with create and modify, so the stream is written from empty.
    if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY, &unk)))
        return false;
    Ref<IStream> s;
    s.p = static_cast<IStream*>(unk);
    const size_t bytes = text.size() * sizeof(char16_t);
    if (bytes > 0xFFFFFFF0u)
        return false;
    std::string le = std::string();
    le.reserve(bytes);
    // The text is written as UTF-16LE whatever the host's byte order, two bytes per code unit, NUL
    // units included.
    for (char16_t c : text) {
        le.push_back(static_cast<char>(c & 0xFF));
        le.push_back(static_cast<char>(c >> 8));
    }
    ULONG written = 0;
    // An empty text skips Write but is still committed, leaving an empty property. A short write
    // counts as failure.
    if (!le.empty() &&
        (FAILED(s->Write(le.data(), static_cast<ULONG>(le.size()), &written)) || written != le.size()))
        return false;
    return SUCCEEDED(s->Commit(0));
}

// 0 low, 1 normal, 2 high, from Importance or else X-Priority.
ULONG ImportanceOf(GMimeObject* msg)
{
    // Importance wins whenever it is present, even if X-Priority disagrees. The match is a
    // case-insensitive substring test, so "HIGH" gives 2 and an unknown word gives 1.
    if (const char* imp = g_mime_object_get_header(msg, "Importance")) {
        std::string v = imp;
        for (auto& c : v)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v.find("high") != std::string::npos)
            return 2;
        if (v.find("low") != std::string::npos)
            return 0;
        return 1;
    }
    if (const char* pri = g_mime_object_get_header(msg, "X-Priority")) {
        while (*pri == ' ' || *pri == '\t')
            ++pri;
        // Only the first non-blank character of X-Priority counts: "1 (Highest)" gives 2, "5"
        // gives 0, and "3" or any other value gives 1.
        if (*pri == '1' || *pri == '2')
            return 2;
        if (*pri == '4' || *pri == '5')
            return 0;
    }
    return 1;
}

// The value points into `s` without copying, so `s` must stay alive and unchanged for as long as
// the SPropValue is used. This is why callers keep the texts in named locals or vectors.
SPropValue Str(ULONG tag, std::u16string& s)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.lpszW = s.data();
    return v;
}

SPropValue Long(ULONG tag, ULONG value)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ul = value;
    return v;
}

SPropValue Time(ULONG tag, FILETIME ft)
{
    SPropValue v{};
    v.ulPropTag = tag;
    v.Value.ft = ft;
    return v;
}

bool AddRecipients(IMessage* m, const std::vector<std::pair<ULONG, Mailbox>>& recips)
{
    if (recips.empty())
        return true;
    const ULONG n = static_cast<ULONG>(recips.size());
    void* block = nullptr;
    if (MAPIAllocateBuffer(static_cast<ULONG>(CbNewADRLIST(n)), &block) != S_OK)
        return false;
    auto* list = static_cast<ADRLIST*>(block);
    list->cEntries = n;
    // The reservation of 3n exceeds the 2n strings pushed, so push_back never reallocates. The
    // addr and name references, and the pointers taken into them, therefore stay valid.
    std::vector<std::u16string> texts;
    texts.reserve(n * 3);
    // The property rows live in this vector until ModifyRecipients returns; the ADRLIST entries
    // only point at them.
    std::vector<std::array<SPropValue, 4>> rows(n);
    // The address type is kept in a static string, so every row can point at the same text.
    static std::u16string smtp = u"SMTP";
    for (ULONG i = 0; i < n; ++i) {
        texts.push_back(Utf8ToWide(recips[i].second.address));
        std::u16string& addr = texts.back();
        // A recipient without a display name gets its address as its name. ExportEml undoes this
        // by clearing a name that equals the address.
        texts.push_back(Utf8ToWide(recips[i].second.name.empty() ? recips[i].second.address
                                                                 : recips[i].second.name));
        std::u16string& name = texts.back();
        rows[i][0] = Long(PR_RECIPIENT_TYPE, recips[i].first);
        rows[i][1] = Str(PR_ADDRTYPE, smtp);
        rows[i][2] = Str(PR_EMAIL_ADDRESS, addr);
        rows[i][3] = Str(PR_DISPLAY_NAME, name);
        list->aEntries[i].ulReserved1 = 0;
        list->aEntries[i].cValues = 4;
        list->aEntries[i].rgPropVals = rows[i].data();
    }
    const HRESULT hr = m->ModifyRecipients(MODRECIP_ADD, list);
    // Only the ADRLIST block comes from MAPIAllocateBuffer. The rows and texts belong to the
    // vectors and are freed with them.
    MAPIFreeBuffer(block);
    return SUCCEEDED(hr);
}

bool WriteAttachment(IMessage* m, const Attachment& att)
{
    // Sizes that do not fit the 32-bit ULONG used by PR_ATTACH_SIZE and Write are refused before
    // anything is created.
    if (att.data.size() > 0xFFFFFFFFu)
        return false;
    ULONG num = 0;
    Ref<IAttach> a;
    if (FAILED(m->CreateAttach(nullptr, 0, &num, &a.p)))
        return false;
    std::u16string name = Utf8ToWide(att.name), type = Utf8ToWide(att.mimeType);
    SPropValue p[4] = {Long(PR_ATTACH_METHOD, ATTACH_BY_VALUE), Str(PR_ATTACH_FILENAME, name),
                       Str(PR_ATTACH_MIME_TAG, type),
                       Long(PR_ATTACH_SIZE, static_cast<ULONG>(att.data.size()))};
    if (FAILED(a->SetProps(4, p, nullptr)))
        return false;
    LPUNKNOWN unk = nullptr;
    if (FAILED(a->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, 0, MAPI_CREATE | MAPI_MODIFY,
                               &unk)))
        return false;
    Ref<IStream> s;
    s.p = static_cast<IStream*>(unk);
    ULONG written = 0;
    if (!att.data.empty() &&
        (FAILED(s->Write(att.data.data(), static_cast<ULONG>(att.data.size()), &written)) ||
         written != att.data.size()))
        return false;
    // The data stream is committed before the attachment is saved. The message itself is saved
    // later by the caller.
    return SUCCEEDED(s->Commit(0)) && SUCCEEDED(a->SaveChanges(0));
}

}  // namespace

bool ReadFileLimited(const std::string& path, size_t limit, std::string* out, std::string* why)
{
    // "-" means standard input, which is read but never closed. The "e" in the mode sets
    // close-on-exec on the opened file (a glibc extension).
    FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rbe");
    if (!f) {
        *why = "cannot open " + path;
        return false;
    }
    out->clear();
    char buf[65536];
    size_t n = 0;
    bool ok = true;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) {
        // The limit is checked before each append, so with a limit of 10 a 10-byte file is
        // accepted and an 11-byte file fails. On failure, out keeps what was read so far.
        if (out->size() + n > limit) {
            *why = path + " is larger than " + std::to_string(limit) + " bytes";
            ok = false;
            break;
        }
        out->append(buf, n);
    }
    // A read error is reported only if the limit was not already exceeded.
    if (ok && std::ferror(f)) {
        *why = "cannot read " + path;
        ok = false;
    }
    if (f != stdin)
        std::fclose(f);
    return ok;
}

bool WriteFileWhole(const std::string& path, const std::string& data, std::string* why)
{
    FILE* f = path == "-" ? stdout : std::fopen(path.c_str(), "wbe");
    if (!f) {
        *why = "cannot create " + path;
        return false;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose is always evaluated, since it comes before "&& ok", and its result counts, because
    // buffered bytes may fail to write only on close. stdout is flushed rather than closed.
    ok = (f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0) && ok;
    if (!ok)
        *why = "cannot write " + path;
    return ok;
}

bool ImportEml(Handset& h, const std::string& folderId, const std::string& mime,
               EmlImportResult* result, std::string* why)
{
    InitGMime();
    Parsed parsed;
    // The repair must run before parsing. Its notes go into parsed.notes and are handed to the
    // caller only on success.
    const std::string repaired = RepairHeaderBlocks(mime, &parsed.notes);
    GRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(repaired.data(), repaired.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    GRef<GMimeMessage> msg(g_mime_parser_construct_message(parser.p, nullptr));
    if (!msg.p) {
        *why = "not a MIME message";
        return false;
    }
    GMimeObject* top = GMIME_OBJECT(msg.p);

    Collect(g_mime_message_get_mime_part(msg.p), &parsed);
    std::vector<Mailbox> from;
    Mailboxes(g_mime_message_get_from(msg.p), &from);
    // A From header such as "Name <>" gives GMime no mailbox. The name is recovered so the message
    // still shows a sender, with an empty address.
    if (from.empty()) {
        const std::string name = NameBeforeEmptyAddress(g_mime_object_get_header(top, "From"));
        if (!name.empty())
            from.push_back({name, ""});
    }
    std::vector<std::pair<ULONG, Mailbox>> recips;
    // Recipients are gathered in the order To, Cc, Bcc, and Bcc is kept on import.
    const std::pair<GMimeAddressType, ULONG> kinds[] = {{GMIME_ADDRESS_TYPE_TO, MAPI_TO},
                                                        {GMIME_ADDRESS_TYPE_CC, MAPI_CC},
                                                        {GMIME_ADDRESS_TYPE_BCC, MAPI_BCC}};
    for (const auto& k : kinds) {
        std::vector<Mailbox> boxes;
        Mailboxes(g_mime_message_get_addresses(msg.p, k.first), &boxes);
        for (auto& b : boxes)
            recips.push_back({k.second, b});
    }
    GDateTime* date = g_mime_message_get_date(msg.p);
    GDateTime* repairedDate = nullptr;
    // The raw Date header is read again. Only if adding ":00" changed it does the reparsed date
    // replace GMime's. The repaired GDateTime is owned here and released after use; GMime's own
    // date is borrowed.
    if (const char* raw = g_mime_object_get_header(top, "Date")) {
        // A date without seconds: GMime drops what it cannot read; ":00" keeps the minute.
        const std::string fixed = AddMissingSeconds(raw);
        if (fixed != raw) {
            repairedDate = g_mime_utils_header_decode_date(fixed.c_str());
            if (repairedDate)
                date = repairedDate;
        }
    }
    const ULONGLONG now = WallFileTime();
    // A message without a readable date gets the current wall time as both its submit time and its
    // delivery time.
    const FILETIME sent = date ? FileTimeFromUnix(g_date_time_to_unix(date))
                               : FILETIME{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
    if (repairedDate)
        g_date_time_unref(repairedDate);
    GText headers(g_mime_object_get_headers(top, nullptr));
    const char* subject = g_mime_message_get_subject(msg.p);

    Ref<IMAPIFolder> folder;
    Ref<IMessage> m;
    if (!h.OpenEntry(folderId, MAPI_FOLDER, &folder.p) ||
        FAILED(folder->CreateMessage(nullptr, 0, &m.p))) {
        *why = "cannot create the message";
        return false;
    }
    {
        Props ids;
        // The new message's entry id is read right after creation, before any property is written.
        if (SUCCEEDED(Get(m.p, {PR_ENTRYID}, &ids)))
            result->entryId = ids.Bytes(PR_ENTRYID);
    }
    // Header values are trimmed at both ends. A missing header gives "", and empty ids are not
    // written.
    auto headerText = [&](const char* name) {
        const char* v = g_mime_object_get_header(top, name);
        std::string t = v ? v : "";
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back())))
            t.pop_back();
        size_t b = 0;
        while (b < t.size() && std::isspace(static_cast<unsigned char>(t[b])))
            ++b;
        return Utf8ToWide(t.substr(b));
    };
    std::u16string messageId = headerText("Message-ID"), inReplyTo = headerText("In-Reply-To"),
                   references = headerText("References");
    // Every string here must outlive SetProps and the stream writes below, because the SPropValues
    // point into them.
    std::u16string cls = u"IPM.Note", smtp = u"SMTP", subj = Utf8ToWide(subject ? subject : ""),
                   hdrs = Utf8ToWide(headers.Str()),
                   fromName = Utf8ToWide(from.empty() ? "" : from[0].name.empty() ? from[0].address
                                                                                  : from[0].name),
                   fromAddr = Utf8ToWide(from.empty() ? "" : from[0].address),
                   body = Utf8ToWide(parsed.body), html = Utf8ToWide(parsed.html);
    std::vector<SPropValue> props = {
        Str(PR_MESSAGE_CLASS, cls),
        Str(PR_SUBJECT, subj),
        Long(PR_MESSAGE_FLAGS, 0),
        Long(PR_MSG_STATUS, 0),
        Long(PR_IMPORTANCE, ImportanceOf(top)),
        Time(PR_CLIENT_SUBMIT_TIME, sent),
        Time(PR_MESSAGE_DELIVERY_TIME, sent),
        Str(PR_TRANSPORT_MESSAGE_HEADERS, hdrs),
    };
    if (!from.empty()) {
        for (ULONG tag : {PR_SENDER_NAME, PR_SENT_REPRESENTING_NAME})
            props.push_back(Str(tag, fromName));
        for (ULONG tag : {PR_SENDER_EMAIL_ADDRESS, PR_SENT_REPRESENTING_EMAIL_ADDRESS})
            props.push_back(Str(tag, fromAddr));
        for (ULONG tag : {PR_SENDER_ADDRTYPE, PR_SENT_REPRESENTING_ADDRTYPE})
            props.push_back(Str(tag, smtp));
    }
    if (!messageId.empty())
        props.push_back(Str(PR_INTERNET_MESSAGE_ID, messageId));
    if (!inReplyTo.empty())
        props.push_back(Str(PR_IN_REPLY_TO_ID, inReplyTo));
    if (!references.empty())
        props.push_back(Str(PR_INTERNET_REFERENCES, references));
    // The steps run in this order: properties, bodies through streams (so NUL characters survive),
    // then recipients. Attachments follow, and the message is saved last. Any failure returns
    // before SaveChanges.
    if (FAILED(m->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr)) ||
        (parsed.haveBody && !WriteTextStream(m.p, PR_BODY, body)) ||
        (parsed.haveHtml && !WriteTextStream(m.p, PR_BODY_HTML, html)) ||
        !AddRecipients(m.p, recips)) {
        *why = "cannot write the message";
        return false;
    }
    // These notes are based on the UTF-16 texts actually written, after the conversion has turned
    // invalid bytes into U+FFFD.
    if (body.find(u'\0') != std::u16string::npos || html.find(u'\0') != std::u16string::npos)
        parsed.notes.push_back("NUL bytes kept in the body");
    if (body.find(u'\xFFFD') != std::u16string::npos || html.find(u'\xFFFD') != std::u16string::npos)
        parsed.notes.push_back("bytes that are not valid in the body's charset shown as U+FFFD");
    for (const Attachment& a : parsed.attachments) {
        if (!WriteAttachment(m.p, a)) {
            *why = "cannot write attachment " + a.name;
            return false;
        }
        // result->attachments counts each attachment as it is written, so after a failure it holds
        // the number written before it.
        ++result->attachments;
    }
    if (FAILED(m->SaveChanges(0))) {
        *why = "cannot save the message";
        return false;
    }
    result->notes = std::move(parsed.notes);
    return true;
}

namespace {

// A body part in UTF-8 with the transfer encoding that suits it for 7-bit transport.
GMimeObject* TextPart(const char* subtype, const std::string& utf8)
{
    GMimeTextPart* tp = g_mime_text_part_new_with_subtype(subtype);
    GMimePart* part = GMIME_PART(tp);
    if (utf8.find('\0') == std::string::npos) {
        // Without NUL characters the text goes in as a C string, and GMime chooses and labels the
        // charset.
        g_mime_text_part_set_text(tp, utf8.c_str());  // labels (and converts to) the best charset
    } else {
        // A text holding NUL characters is written whole, as UTF-8 (a C string would
        // end at the first NUL); the transfer encoding chosen below keeps the bytes.
        GRef<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(utf8.data(), utf8.size()));
        GRef<GMimeDataWrapper> content(
            g_mime_data_wrapper_new_with_stream(mem.p, GMIME_CONTENT_ENCODING_DEFAULT));
        g_mime_part_set_content(part, content.p);
        g_mime_text_part_set_charset(tp, "utf-8");
    }
    // GMime picks the encoding from the content under the 7-bit constraint, so pure ASCII can stay
    // 7bit and other content is encoded.
    g_mime_part_set_content_encoding(
        part, g_mime_part_get_best_content_encoding(part, GMIME_ENCODING_CONSTRAINT_7BIT));
    return GMIME_OBJECT(tp);
}

// An attached message as a message/rfc822 part with the message as it is (RFC 2046
// 5.2.1 allows only 7bit, 8bit or binary there); null when the data is not a message.
GMimeObject* MessageAttachmentPart(const std::string& name, const std::string& data)
{
    GRef<GMimeStream> mem(g_mime_stream_mem_new_with_buffer(data.data(), data.size()));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(mem.p));
    GRef<GMimeMessage> inner(g_mime_parser_construct_message(parser.p, nullptr));
    if (!inner.p)
        return nullptr;
    GMimeMessagePart* part = g_mime_message_part_new_with_message("rfc822", inner.p);
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    if (!name.empty())
        g_mime_object_set_content_disposition_parameter(GMIME_OBJECT(part), "filename",
                                                        name.c_str());
    // Any byte from 0x80 up makes the label "8bit", otherwise "7bit". The header is set directly
    // because the content is written unencoded.
    bool eightBit = false;
    for (unsigned char c : data)
        eightBit = eightBit || c >= 0x80;
    g_mime_object_set_header(GMIME_OBJECT(part), "Content-Transfer-Encoding",
                             eightBit ? "8bit" : "7bit", nullptr);
    return GMIME_OBJECT(part);
}

GMimeObject* AttachmentPart(const std::string& name, const std::string& mimeType,
                            const std::string& data)
{
    if (g_ascii_strcasecmp(mimeType.c_str(), "message/rfc822") == 0) {
        if (GMimeObject* part = MessageAttachmentPart(name, data))
            return part;
    }
    const size_t slash = mimeType.find('/');
    // The type is kept only when it has a non-empty type and subtype around the first '/' and
    // contains no blank, ';' or quote anywhere. "image/png" stays as it is; "png" or "text/plain;
    // charset=x" becomes application/octet-stream.
    const bool valid = slash != std::string::npos && slash > 0 && slash + 1 < mimeType.size() &&
                       mimeType.find_first_of(" \t\r\n;\"", 0) == std::string::npos;
    const std::string type = valid ? mimeType.substr(0, slash) : "application";
    const std::string sub = valid ? mimeType.substr(slash + 1) : "octet-stream";
    GMimePart* part = g_mime_part_new_with_type(type.c_str(), sub.c_str());
    g_mime_object_set_disposition(GMIME_OBJECT(part), GMIME_DISPOSITION_ATTACHMENT);
    if (!name.empty())
        g_mime_part_set_filename(part, name.c_str());
    GRef<GMimeStream> mem(g_mime_stream_mem_new());
    g_mime_stream_write(mem.p, data.data(), data.size());
    // The stream is rewound so the data wrapper reads from the first byte.
    g_mime_stream_reset(mem.p);
    GRef<GMimeDataWrapper> wrapper(
        g_mime_data_wrapper_new_with_stream(mem.p, GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(part, wrapper.p);
    // Generic attachments are always written as base64, whatever their content.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    return GMIME_OBJECT(part);
}

// The whole value of a binary stream property; false when the property is absent.
bool ReadStream(IMAPIProp* obj, ULONG tag, std::string* out)
{
    LPUNKNOWN unk = nullptr;
    if (FAILED(obj->OpenProperty(tag, &IID_IStream, 0, 0, &unk)))
        return false;
    Ref<IStream> s;
    s.p = static_cast<IStream*>(unk);
    STATSTG st{};
    // A stream larger than kMaxEmlBytes is refused before any memory is allocated for it.
    if (FAILED(s->Stat(&st, STATFLAG_NONAME)) || st.cbSize.QuadPart > kMaxEmlBytes)
        return false;
    out->assign(static_cast<size_t>(st.cbSize.QuadPart), '\0');
    ULONG got = 0;
    // A zero-length property succeeds without a read. A short read fails.
    return out->empty() ||
           (SUCCEEDED(s->Read(out->data(), static_cast<ULONG>(out->size()), &got)) &&
            got == out->size());
}

// A body's whole text in UTF-8, read through its stream so that NUL characters in it
// are kept (GetProps hands out NUL-terminated strings); `fallback` when it cannot be
// read that way.
std::string BodyUtf8(IMAPIProp* obj, ULONG tag, const std::string& fallback)
{
    std::string raw;
    if (!ReadStream(obj, tag, &raw))
        return fallback;
    // Byte pairs are decoded as UTF-16LE, and an odd last byte is dropped. The fallback is the
    // GetProps text, which stops at the first NUL.
    std::u16string wide(raw.size() / 2, u'\0');
    for (size_t i = 0; i < wide.size(); ++i)
        wide[i] = static_cast<char16_t>(static_cast<unsigned char>(raw[2 * i]) |
                                        (static_cast<unsigned char>(raw[2 * i + 1]) << 8));
    return WideToUtf8(wide);
}

}  // namespace

bool ExportEml(Handset& h, const std::string& entryId, EmlExportResult* result, std::string* why)
{
    InitGMime();
    Ref<IMessage> m;
    if (!h.OpenEntry(entryId, MAPI_MESSAGE, &m.p)) {
        *why = "no message " + Hex(entryId);
        return false;
    }
    Props p;
    if (FAILED(Get(m.p, {PR_SUBJECT, PR_SENDER_NAME, PR_SENDER_EMAIL_ADDRESS, PR_CLIENT_SUBMIT_TIME,
                         PR_MESSAGE_DELIVERY_TIME, PR_BODY, PR_BODY_HTML, PR_IMPORTANCE,
                         PR_INTERNET_MESSAGE_ID, PR_IN_REPLY_TO_ID, PR_INTERNET_REFERENCES},
                   &p))) {
        *why = "cannot read the message";
        return false;
    }
    auto text = [&](ULONG tag) {
        const SPropValue* v = p.Find(tag);
        // Only a PT_UNICODE value with a non-null string counts. Error values and other types give
        // "".
        return v && PROP_TYPE(v->ulPropTag) == PT_UNICODE && v->Value.lpszW
                   ? WideToUtf8(v->Value.lpszW)
                   : std::string();
    };
    auto has = [&](ULONG tag) {
        const SPropValue* v = p.Find(tag);
        // A property counts as present unless GetProps returned it as an error value.
        return v && PROP_TYPE(v->ulPropTag) != PT_ERROR;
    };

    GRef<GMimeMessage> msg(g_mime_message_new(TRUE));
    if (!text(PR_SENDER_EMAIL_ADDRESS).empty() || !text(PR_SENDER_NAME).empty()) {
        // A sender stored without a display name (the name is the address) is written
        // as a bare address.
        std::string name = text(PR_SENDER_NAME);
        // A name equal to the address is cleared, matching the import side, which stores the
        // address as the name when there is none.
        if (name == text(PR_SENDER_EMAIL_ADDRESS))
            name.clear();
        g_mime_message_add_mailbox(msg.p, GMIME_ADDRESS_TYPE_FROM, name.c_str(),
                                   text(PR_SENDER_EMAIL_ADDRESS).c_str());
    }
    Ref<IMAPITable> recips;
    if (SUCCEEDED(m->GetRecipientTable(MAPI_UNICODE, &recips.p))) {
        SizedSPropTagArray(3, cols) = {3, {PR_RECIPIENT_TYPE, PR_DISPLAY_NAME, PR_EMAIL_ADDRESS}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(recips.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const LPSPropValue v = rows->aRow[i].lpProps;
                const ULONG type = PROP_TYPE(v[0].ulPropTag) == PT_LONG ? v[0].Value.ul : 0;
                // Bcc rows, and rows without a numeric type, are not exported.
                if (type != MAPI_TO && type != MAPI_CC)
                    continue;
                const std::string addr =
                    PROP_TYPE(v[2].ulPropTag) == PT_UNICODE ? WideToUtf8(v[2].Value.lpszW) : "";
                std::string name =
                    PROP_TYPE(v[1].ulPropTag) == PT_UNICODE ? WideToUtf8(v[1].Value.lpszW) : "";
                if (name == addr)
                    name.clear();
                g_mime_message_add_mailbox(
                    msg.p, type == MAPI_TO ? GMIME_ADDRESS_TYPE_TO : GMIME_ADDRESS_TYPE_CC,
                    name.c_str(), addr.c_str());
            }
            FreeProws(rows);
        }
    }
    g_mime_message_set_subject(msg.p, text(PR_SUBJECT).c_str(), "utf-8");
    // The submit time is preferred, then the delivery time, then the current wall time.
    const ULONG timeTag = has(PR_CLIENT_SUBMIT_TIME) ? PR_CLIENT_SUBMIT_TIME
                          : has(PR_MESSAGE_DELIVERY_TIME) ? PR_MESSAGE_DELIVERY_TIME
                                                          : 0;
    const ULONGLONG now = WallFileTime();
    const FILETIME when = timeTag ? p.Find(timeTag)->Value.ft
                                  : FILETIME{static_cast<DWORD>(now), static_cast<DWORD>(now >> 32)};
    GDateTime* dt = g_date_time_new_from_unix_utc(UnixFromFileTime(when));
    // If the time cannot become a GDateTime, the message is written without a Date header.
    if (dt) {
        g_mime_message_set_date(msg.p, dt);
        g_date_time_unref(dt);
    }
    // The stored ids as they were received (angle brackets included); a new
    // Message-ID only for a message that has none.
    auto idText = [&](ULONG tag) {
        std::string v = text(tag);
        // CR and LF are turned into blanks, so a stored id cannot start a new header line.
        for (char& c : v)
            if (c == '\r' || c == '\n')
                c = ' ';  // never a header break
        return v;
    };
    if (!idText(PR_INTERNET_MESSAGE_ID).empty()) {
        std::string id = idText(PR_INTERNET_MESSAGE_ID);
        // One pair of enclosing angle brackets is removed, since g_mime_message_set_message_id
        // adds its own.
        if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
            id = id.substr(1, id.size() - 2);
        g_mime_message_set_message_id(msg.p, id.c_str());
    } else {
        GText mid(g_mime_utils_generate_message_id("handset.invalid"));
        g_mime_message_set_message_id(msg.p, mid.p);
    }
    if (!idText(PR_IN_REPLY_TO_ID).empty())
        g_mime_object_set_header(GMIME_OBJECT(msg.p), "In-Reply-To",
                                 idText(PR_IN_REPLY_TO_ID).c_str(), nullptr);
    if (!idText(PR_INTERNET_REFERENCES).empty())
        g_mime_object_set_header(GMIME_OBJECT(msg.p), "References",
                                 idText(PR_INTERNET_REFERENCES).c_str(), nullptr);
    // Importance is written only when it is not 1: 0 gives "low", and any other value gives
    // "high".
    if (has(PR_IMPORTANCE) && p.Long(PR_IMPORTANCE) != 1)
        g_mime_object_set_header(GMIME_OBJECT(msg.p), "Importance",
                                 p.Long(PR_IMPORTANCE) == 0 ? "low" : "high", nullptr);

    // The bodies: plain, html, or both as alternatives (plain first).
    GRef<GMimeObject> content;
    // When neither body exists, an empty text/plain part is written.
    const bool plain = has(PR_BODY), html = has(PR_BODY_HTML);
    const std::string plainText = plain ? BodyUtf8(m.p, PR_BODY, text(PR_BODY)) : std::string();
    const std::string htmlText = html ? BodyUtf8(m.p, PR_BODY_HTML, text(PR_BODY_HTML)) : std::string();
    if (plain && html) {
        GMimeMultipart* alt = g_mime_multipart_new_with_subtype("alternative");
        // g_mime_multipart_add takes its own reference, so the GRefs release only their creation
        // references.
        GRef<GMimeObject> a(TextPart("plain", plainText)), b(TextPart("html", htmlText));
        g_mime_multipart_add(alt, a.p);
        g_mime_multipart_add(alt, b.p);
        content.p = GMIME_OBJECT(alt);
    } else {
        // content takes over the creation reference of the part that TextPart returns.
        content.p = html ? TextPart("html", htmlText) : TextPart("plain", plainText);
    }

    std::vector<GMimeObject*> parts;  // owned: unreferenced below
    Ref<IMAPITable> atts;
    if (SUCCEEDED(m->GetAttachmentTable(0, &atts.p))) {
        SizedSPropTagArray(3, cols) = {3, {PR_ATTACH_NUM, PR_ATTACH_FILENAME, PR_ATTACH_MIME_TAG}};
        LPSRowSet rows = nullptr;
        if (SUCCEEDED(HrQueryAllRows(atts.p, reinterpret_cast<LPSPropTagArray>(&cols), nullptr,
                                     nullptr, 0, &rows))) {
            for (ULONG i = 0; i < rows->cRows; ++i) {
                const LPSPropValue v = rows->aRow[i].lpProps;
                if (PROP_TYPE(v[0].ulPropTag) != PT_LONG)
                    continue;
                Ref<IAttach> a;
                std::string data;
                if (FAILED(m->OpenAttach(v[0].Value.ul, nullptr, 0, &a.p)) ||
                    !ReadStream(a.p, PR_ATTACH_DATA_BIN, &data)) {
                    // skipped counts attachments that cannot be opened or whose data cannot be
                    // read. Rows without a numeric attachment number are passed over without
                    // counting.
                    ++result->skipped;
                    continue;
                }
                parts.push_back(AttachmentPart(
                    PROP_TYPE(v[1].ulPropTag) == PT_UNICODE ? WideToUtf8(v[1].Value.lpszW) : "",
                    PROP_TYPE(v[2].ulPropTag) == PT_UNICODE ? WideToUtf8(v[2].Value.lpszW) : "",
                    data));
                ++result->attachments;
            }
            FreeProws(rows);
        }
    }
    if (parts.empty()) {
        g_mime_message_set_mime_part(msg.p, content.p);
    } else {
        GRef<GMimeMultipart> mixed(g_mime_multipart_new_with_subtype("mixed"));
        // The body comes first, then the attachments in table order. Each creation reference is
        // dropped once the multipart holds its own.
        g_mime_multipart_add(mixed.p, content.p);
        for (GMimeObject* part : parts) {
            g_mime_multipart_add(mixed.p, part);
            g_object_unref(part);
        }
        g_mime_message_set_mime_part(msg.p, GMIME_OBJECT(mixed.p));
    }
    GRef<GMimeStream> out(g_mime_stream_mem_new());
    if (g_mime_object_write_to_stream(GMIME_OBJECT(msg.p), nullptr, out.p) < 0) {
        *why = "cannot write the MIME message";
        return false;
    }
    // result->mime receives the whole message as written, including bytes such as NUL.
    result->mime = StreamBytes(out.p);
    return true;
}

}  // namespace handset
