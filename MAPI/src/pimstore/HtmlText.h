// The two conversions an HTML mail body goes through in the store adapter:
//
// * DecodeServerHtml: the HTML body of a mail from the server holds the HTML's bytes
//   packed two to a UTF-16 code unit, low byte first, up to the first zero byte.
//   The bytes are decoded to UTF-16: as UTF-8 when they are well-formed UTF-8 (lead
//   bytes 110xxxxx to 1111110x, each followed by its number of 10xxxxxx bytes; values
//   above U+10FFFF and surrogates become U+FFFD); otherwise with the code page whose
//   web charset name follows "charset=" in the text as a whole token (so
//   "iso-8859-15" never matches "iso-8859-1"); otherwise as Windows-1252.
//
// * HtmlToText: the rendered text of an HTML document, as a browser would show it:
//   script and style content skipped, a line break for <br> and around block
//   elements, white space collapsed. The parser recovers from broken markup, never
//   uses the network, loads no DTD, expands no entity declared by the document and
//   ignores the document's encoding declarations (the input is UTF-16 text).
//
// Threads: both may be called from any thread; HtmlToText serialises its parser
// use with one library-wide lock.
#pragma once

#include <string>
#include <string_view>

#include "Common/RMString.h"

namespace pimhtml {

// The packed bytes of a server HTML body (see above).
std::string UnpackBytes(const CRMString& packed);

// UTF-16 text of the bytes; `codePage` (may be null) receives the code page used
// (65001 for UTF-8, 1252 for the default) and `charset` the matched charset name.
CRMString DecodeBytes(std::string_view bytes, unsigned* codePage = nullptr,
                      std::string* charset = nullptr);

inline CRMString DecodeServerHtml(const CRMString& packed, unsigned* codePage = nullptr,
                                  std::string* charset = nullptr)
{
    return DecodeBytes(UnpackBytes(packed), codePage, charset);
}

// Whether `bytes` is well-formed UTF-8 in the sense above (5- and 6-byte forms
// accepted).
bool IsUtf8(std::string_view bytes);

// The rendered text of `html` (UTF-16; a leading byte-order mark is skipped).
CRMString HtmlToText(const CRMString& html);

}  // namespace pimhtml
