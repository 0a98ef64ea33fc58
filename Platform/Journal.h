// The device's event journal: every visible side effect of the device (tray icon,
// bubble, light, sound, message box, started browser, the mail program switched to a
// folder, a message composed or displayed) is appended as one line of JSON to
// "journal.jsonl" in the device root, so that tests and the simulator can see what a
// user would have seen.
//
// Line layout (one JSON object, UTF-8, ended by "\n"; keys in this order):
//   {"mono":<TickCount() in ms>,"wall":"YYYY-MM-DDTHH:MM:SS.mmmZ","pid":<process id>,
//    "kind":"<kind>","fields":{"<name>":<string or integer>,...}}
// "mono" and "wall" come from the platform clocks, so a virtual clock shows in them.
// Kinds are dotted lower-case words naming the effect ("mail.display", "tray.add").
//
// Writing: the file is opened with O_APPEND (created 0600) and each line goes out in
// one write(), so lines of several processes never interleave; a line is written
// whole or the call reports failure (a short write on a full disk leaves a torn last
// line, which readers skip). Any thread of any process may write.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The file name of the journal inside the device root.
constexpr const char* kJournalFileName = "journal.jsonl";

// One event under construction. Field names and texts are UTF-8; invalid UTF-8 is
// written as U+FFFD, so every line is valid JSON.
class JournalEvent {
public:
    explicit JournalEvent(std::string_view kind);

    JournalEvent& Text(std::string_view name, std::string_view utf8);
    JournalEvent& Number(std::string_view name, int64_t value);
    // Adds the members of a JSON object text ("{...}") that the caller built and
    // guarantees to be valid JSON; anything that is not braced is ignored.
    JournalEvent& Members(std::string_view objectJson);

    // The line as it would be written (without the final newline), stamped now.
    std::string Line() const;
    // Appends the line to the journal of the current device root. False when there is
    // no device root or the line could not be written whole.
    bool Write() const;

private:
    std::string m_kind;
    std::vector<std::pair<std::string, std::string>> m_fields;  // values in JSON form
    std::string m_members;                                       // from Members, joined
};

// A JSON string literal (with quotes) for UTF-8 text; invalid UTF-8 becomes U+FFFD and
// control characters are escaped.
std::string JournalJsonString(std::string_view utf8);

}  // namespace plat
