/*
 * As each write arrives, runs the BBMD's write hook, then turns it silent when silentFromWrite is
 * set.
 */
#include "testsupport/standin_write_faults.h"

#include "testsupport/standin_bbmd.h"

namespace testsupport {

void writeArrives(Behaviour &behaviour)
{
    if (behaviour.writes.onWrite)
        behaviour.writes.onWrite();
    if (behaviour.writes.silentFromWrite)
        behaviour.silent = true;
}

} // namespace testsupport
