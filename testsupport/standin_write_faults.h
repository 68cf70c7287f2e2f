#pragma once

// Writes of the table that fail, for the tests of a site written as a whole: a
// BBMD that refuses them, one that dies as it is written (after it gave its table
// for the backup), and a hook on each write (an interrupt at the third write).
// The other faults of a write live beside their facts: Behaviour::ignoreWrites
// (acknowledged, table kept) and DeviceObjects::garbageOnWrite (Error, table garbled).

#include <functional>

namespace testsupport {

struct WriteFaults
{
    // Write-BDT answered with NAK 0x0010, a WriteProperty of the table with Error
    // (property, write-access-denied); the table stays.
    bool refuse = false;
    // From the first write on (Write-BDT or WriteProperty), silent: that write and
    // everything after it go unanswered and change nothing.
    bool silentFromWrite = false;
    // Called as each write arrives, on the site's thread, before it is served.
    std::function<void()> onWrite;
};

struct Behaviour;

// A write has arrived: runs the hook and turns silent when asked to.
void writeArrives(Behaviour &behaviour);

} // namespace testsupport
