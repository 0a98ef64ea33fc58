// The wire form of an HTML mail body, shared by the sending and the receiving side:
// the HTML's UTF-8 bytes packed two to a UTF-16 code unit, low byte first, ending
// with a zero byte (an odd byte count puts it in the high half of the last unit,
// an even one adds a unit of 0). One golden vector both sides are tested against.
#pragma once

#include <cstddef>

namespace htmlwire {

// The HTML text: "<html><body><p>Gr\u00FC\u00DFe \u20AC \U0001F600</p></body></html>".
inline constexpr char16_t kText[] = {0x003C, 0x0068, 0x0074, 0x006D, 0x006C, 0x003E, 0x003C, 0x0062, 0x006F, 0x0064, 0x0079, 0x003E, 0x003C, 0x0070, 0x003E, 0x0047, 0x0072, 0x00FC, 0x00DF, 0x0065, 0x0020, 0x20AC, 0x0020, 0xD83D, 0xDE00, 0x003C, 0x002F, 0x0070, 0x003E, 0x003C, 0x002F, 0x0062, 0x006F, 0x0064, 0x0079, 0x003E, 0x003C, 0x002F, 0x0068, 0x0074, 0x006D, 0x006C, 0x003E};
inline constexpr size_t kTextUnits = sizeof(kText) / sizeof(kText[0]);

// Its UTF-8 bytes (49).
inline constexpr char kUtf8[] = "\x3C\x68\x74\x6D\x6C\x3E\x3C\x62\x6F\x64\x79\x3E\x3C\x70\x3E\x47\x72\xC3\xBC\xC3\x9F\x65\x20\xE2\x82\xAC\x20\xF0\x9F\x98\x80\x3C\x2F\x70\x3E\x3C\x2F\x62\x6F\x64\x79\x3E\x3C\x2F\x68\x74\x6D\x6C\x3E";
inline constexpr size_t kUtf8Bytes = sizeof(kUtf8) - 1;

// The packed wire form, terminator included.
inline constexpr char16_t kPacked[] = {0x683C, 0x6D74, 0x3E6C, 0x623C, 0x646F, 0x3E79, 0x703C, 0x473E, 0xC372, 0xC3BC, 0x659F, 0xE220, 0xAC82, 0xF020, 0x989F, 0x3C80, 0x702F, 0x3C3E, 0x622F, 0x646F, 0x3E79, 0x2F3C, 0x7468, 0x6C6D, 0x003E};
inline constexpr size_t kPackedUnits = sizeof(kPacked) / sizeof(kPacked[0]);

}  // namespace htmlwire
