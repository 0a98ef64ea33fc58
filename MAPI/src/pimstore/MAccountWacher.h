// MAccountWacher: what the store adapter tells the application when the server
// changed the account (CommandUpdate of the account descriptor).
//
// Threads: called on the engine thread that applied the change, with no adapter
// lock held. The watcher is the application's and outlives the adapter.
#pragma once

class CMAAccount;

class MAccountWacher {
public:
    virtual ~MAccountWacher() = default;
    // `account` is the adapter's new copy, valid for the call only.
    virtual void OnAccountChanged(CMAAccount* account) = 0;
};
