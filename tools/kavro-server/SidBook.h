// ISidBook: where a mail store gets the server ids of its folders and messages,
// so that they stay the same across server restarts (the handsets' mappings
// refer to them). Without a book the store numbers objects in memory.
//
// Threads: called under the store's lock; an implementation serialises itself.
#pragma once

#include <cstdint>
#include <string>

namespace kserver {

class ISidBook {
public:
    virtual ~ISidBook() = default;
    // The id of the folder stored in directory `dir` ("" = the root, "#outbox" =
    // the virtual Outbox), given out on first use; 0 when the book failed.
    virtual uint64_t FolderSid(const std::string& dir) = 0;
    // The id of the message `unique` in folder `folderSid` (a message moved to
    // another folder is another object); 0 when the book failed.
    virtual uint64_t MessageSid(uint64_t folderSid, const std::string& unique) = 0;
    // A fresh id for an object that has no file; 0 when the book failed.
    virtual uint64_t NewSid() = 0;
    // Groups the book's writes of one scan into one transaction.
    virtual void BeginBatch() = 0;
    virtual void EndBatch() = 0;
};

}  // namespace kserver
