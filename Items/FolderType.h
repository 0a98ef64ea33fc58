// FOLDER_TYPE: the folder kind that the engine, the account's synchronisation
// rules and CDirectory use. The account keeps one sync flag and one rules
// object for each kind 0 to 10; 11 is a folder of no special kind.
#pragma once

#include <cstdint>

enum FOLDER_TYPE : uint32_t {
    FOLDER_TYPE_RESERVED_0 = 0,  // no store folder maps here
    FOLDER_TYPE_INBOX = 1,       // Inbox and its subfolders
    FOLDER_TYPE_OUTBOX = 2,
    FOLDER_TYPE_SENT = 3,        // Sent Items and its subfolders
    FOLDER_TYPE_DRAFTS = 4,      // top-level "Drafts" and its subfolders
    FOLDER_TYPE_RESERVED_5 = 5,  // no store folder maps here
    FOLDER_TYPE_DELETED = 6,     // Deleted Items and its subfolders
    FOLDER_TYPE_CALENDAR = 7,
    FOLDER_TYPE_TASKS = 8,
    FOLDER_TYPE_CONTACTS = 9,
    FOLDER_TYPE_NOTES = 10,
    FOLDER_TYPE_OTHER = 11,      // a folder of no special kind
};

// Number of folder kinds that carry sync flags and rules (0 to 10).
constexpr unsigned int FOLDER_TYPE_COUNT = 11;
