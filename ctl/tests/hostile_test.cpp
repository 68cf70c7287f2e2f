// The reads and writes against a device that lies (testsupport/hostile_device.h).

#include "bacnet/names.h"
#include "ctl/tests/ctl_fixture.h"
#include "testsupport/hostile_device.h"
#include "testsupport/wait.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace {

using bvll::BdtEntry;
using ctltest::bbmdctl;
using ctltest::CtlTest;
using testing::HasSubstr;
using testsupport::HostileDevice;
using testsupport::Lies;

const std::vector<BdtEntry> kBefore = {{{{127, 0, 0, 1}, 47808}, bvll::kAllOnesMask}};

class Hostile : public CtlTest
{ };

// A segmented answer that never completes ends within the request's life, with
// an Abort to the device and exit 6; the Segment-ACKs sent stay few.
TEST_F(Hostile, AnUnfinishedSegmentedAnswerEndsTheRequest)
{
    struct Case
    {
        const char *name;
        Lies lies;
    };
    Lies never;
    never.unfinishedAnswer = true;
    Lies resent;
    resent.resendFirstSegment = std::chrono::milliseconds(300);
    Lies endless;
    endless.endlessSegments = true;
    for (const Case &c :
         {Case {"segment 1 never sent", never}, Case {"segment 0 sent again every 0.3 s", resent},
          Case {"1-octet segments for ever", endless}}) {
        SCOPED_TRACE(c.name);
        HostileDevice device({}, kBefore);
        device.setLies(c.lies);
        for (const char *command : {"read-bdt", "info"}) {
            SCOPED_TRACE(command);
            const int acksBefore = device.segmentAcks();
            const int abortsBefore = device.aborts();
            std::vector<std::string> args = {command, device.hostPort(), "--timeout",
                                             "1",     "--retries",       "0"};
            if (std::string(command) == "read-bdt")
                args.insert(args.end(), {"--via", "network-port"});
            const auto ran = bbmdctl(args);
            EXPECT_EQ(ran.code, ctl::kExitMalformed) << ran.err;
            EXPECT_THAT(ran.err, HasSubstr("the rest of a segmented answer did not come"));
            EXPECT_TRUE(testsupport::waitFor([&] { return device.aborts() > abortsBefore; },
                                             std::chrono::seconds(5)));
            const int acks = device.segmentAcks() - acksBefore;
            if (c.lies.endlessSegments)
                EXPECT_LE(acks, device.segmentsSent() / 4 + 2); // one a window
            else
                EXPECT_LE(acks, 2);
        }
    }
}

// An Error that names another service is no answer to the request: the device's
// own answer, which follows it, is.
TEST_F(Hostile, AnErrorOfAnotherServiceIsNotTheAnswer)
{
    HostileDevice device({}, kBefore);
    Lies lies;
    lies.errorOfService = bacnet::kWriteProperty;
    device.setLies(lies);
    const auto ran = bbmdctl({"read-bdt", device.hostPort(), "--via", "network-port"});
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_THAT(ran.out, HasSubstr("127.0.0.1:47808"));
}

} // namespace
