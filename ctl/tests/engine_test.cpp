#include "ctl/engine.h"

#include "bvll/bvll.h"
#include "ctl/interrupt.h"
#include "testsupport/standin_bbmd.h"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

#include <map>
#include <vector>

namespace {

using bvll::Function;
using ctl::Engine;
using ctl::Outcome;
using ctl::Request;
using testsupport::Behaviour;

std::vector<std::uint8_t> readBdt()
{
    bvll::PacketBuffer b {};
    return {b.begin(), b.begin() + static_cast<long>(bvll::buildReadBroadcastDistributionTable(b))};
}

std::vector<std::uint8_t> readFdt()
{
    bvll::PacketBuffer b {};
    return {b.begin(), b.begin() + static_cast<long>(bvll::buildReadForeignDeviceTable(b))};
}

Request to(const testsupport::Bbmd &bbmd, Function f, std::vector<std::uint8_t> octets,
           int timeoutMs = 300, int retries = 1)
{
    Request r;
    r.to = {bbmd.endpoint().address, bbmd.endpoint().port};
    r.function = f;
    r.octets = std::move(octets);
    r.timeout = std::chrono::milliseconds(timeoutMs);
    r.retries = retries;
    return r;
}

// A site read at once on one socket: each answer goes to the request of its
// sender, the silent ones end after their retries.
TEST(Engine, ManyOutstandingMatchedBySender)
{
    testsupport::Site site;
    constexpr int kBbmds = 60;
    for (int i = 0; i < kBbmds; ++i) {
        const auto n = static_cast<std::uint8_t>(10 + i);
        testsupport::Bbmd &b = site.add({127, 0, 1, n}, 0, {{{{192, 0, 2, n}, 47808}}});
        if (i % 10 == 3)
            b.setBehaviour(testsupport::behaving([](Behaviour &x) { x.silent = true; }));
    }
    Engine engine;
    std::map<Engine::Id, std::size_t> bbmdOf;
    std::map<std::size_t, Outcome> outcomes;
    for (std::size_t i = 0; i < site.size(); ++i) {
        const Engine::Id id = engine.submit(
                to(site[i], Function::ReadBroadcastDistributionTable, readBdt()),
                [&](Engine::Id done, Outcome &&o) { outcomes[bbmdOf.at(done)] = std::move(o); });
        bbmdOf[id] = i;
    }
    EXPECT_EQ(engine.outstanding(), site.size());
    ASSERT_TRUE(engine.run());
    ASSERT_EQ(outcomes.size(), site.size());
    for (std::size_t i = 0; i < site.size(); ++i) {
        const Outcome &o = outcomes[i];
        if (i % 10 == 3) {
            EXPECT_EQ(o.status, Outcome::Status::NoAnswer) << i;
            EXPECT_EQ(o.attempts, 2) << i;
            EXPECT_EQ(site[i].received(Function::ReadBroadcastDistributionTable), 2);
            continue;
        }
        ASSERT_EQ(o.status, Outcome::Status::Answered) << i;
        EXPECT_EQ(o.attempts, 1);
        const auto entries = bvll::bdtEntriesOf(o.answer);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].bbmd.address[3], 10 + i) << "answer of another BBMD";
    }
}

// Two requests to one BBMD: each takes the answer of its own function, and a
// NAK of the one does not end the other.
TEST(Engine, MatchedByFunction)
{
    testsupport::Site site;
    testsupport::Bbmd &b = site.add({127, 0, 0, 1}, 0, {{{{192, 0, 2, 1}, 47808}}});
    Engine engine;
    Outcome bdt;
    Outcome fdt;
    engine.submit(to(b, Function::ReadForeignDeviceTable, readFdt()),
                  [&](Engine::Id, Outcome &&o) { fdt = std::move(o); });
    engine.submit(to(b, Function::ReadBroadcastDistributionTable, readBdt()),
                  [&](Engine::Id, Outcome &&o) { bdt = std::move(o); });
    ASSERT_TRUE(engine.run());
    ASSERT_EQ(bdt.status, Outcome::Status::Answered);
    EXPECT_EQ(bdt.answer[1], 0x03);
    ASSERT_EQ(fdt.status, Outcome::Status::Answered);
    EXPECT_EQ(fdt.answer[1], 0x07);

    // Both outstanding at once, both refused: each NAK ends the request it names,
    // whichever comes first.
    b.setBehaviour(testsupport::behaving([](Behaviour &x) { x.nak = true; }));
    int ignored = 0;
    engine.onUnmatched([&](const ctl::Arrival &) { ++ignored; });
    engine.submit(to(b, Function::ReadBroadcastDistributionTable, readBdt()),
                  [&](Engine::Id, Outcome &&o) { bdt = std::move(o); });
    engine.submit(to(b, Function::ReadForeignDeviceTable, readFdt()),
                  [&](Engine::Id, Outcome &&o) { fdt = std::move(o); });
    EXPECT_EQ(engine.outstanding(), 2u);
    ASSERT_TRUE(engine.run());
    ASSERT_EQ(bdt.status, Outcome::Status::Answered);
    EXPECT_EQ(bdt.kind.resultCode, bvll::kReadBdtNak);
    ASSERT_EQ(fdt.status, Outcome::Status::Answered);
    EXPECT_EQ(fdt.kind.resultCode, bvll::kReadFdtNak);
    EXPECT_EQ(ignored, 0);
}

// A completion may submit and cancel: it runs after the engine's own bookkeeping.
TEST(Engine, CompletionSubmitsTheNextRequest)
{
    testsupport::Site site;
    testsupport::Bbmd &b = site.add();
    Engine engine;
    std::vector<Outcome::Status> seen;
    std::function<void(Engine::Id, Outcome &&)> again = [&](Engine::Id, Outcome &&o) {
        seen.push_back(o.status);
        if (seen.size() < 5) {
            const Engine::Id doomed = engine.submit(
                    to(b, Function::ReadForeignDeviceTable, readFdt()),
                    [&](Engine::Id, Outcome &&) { seen.push_back(Outcome::Status::SendFailed); });
            engine.cancel(doomed);
            engine.submit(to(b, Function::ReadBroadcastDistributionTable, readBdt()), again);
        }
    };
    engine.submit(to(b, Function::ReadBroadcastDistributionTable, readBdt()), again);
    ASSERT_TRUE(engine.run());
    EXPECT_EQ(seen, std::vector<Outcome::Status>(5, Outcome::Status::Answered));
    EXPECT_EQ(engine.outstanding(), 0u);

    // A send the system refuses at once (port 0) completes in run(), not inside submit().
    ctl::Request refused = to(b, Function::ReadBroadcastDistributionTable, readBdt());
    refused.to.port = 0;
    bool done = false;
    engine.submit(refused, [&](Engine::Id, Outcome &&o) {
        EXPECT_EQ(o.status, Outcome::Status::SendFailed);
        done = true;
    });
    EXPECT_FALSE(done);
    ASSERT_TRUE(engine.run());
    EXPECT_TRUE(done);
}

TEST(Engine, DuplicateAnswerIsIgnoredAndLateAnswerAfterRetryCounts)
{
    testsupport::Site site;
    testsupport::Bbmd &b = site.add();
    b.setBehaviour(testsupport::behaving([](Behaviour &x) { x.twice = true; }));
    Engine engine;
    int unmatched = 0;
    engine.onUnmatched([&](const ctl::Arrival &) { ++unmatched; });
    Outcome o = ctl::exchange(engine, to(b, Function::ReadBroadcastDistributionTable, readBdt()));
    EXPECT_EQ(o.status, Outcome::Status::Answered);
    // The second copy comes when it comes: wait for it, with a bound.
    for (int i = 0; i < 100 && unmatched == 0; ++i)
        engine.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(unmatched, 1);

    // An answer later than the first timeout still ends the request during its retry
    // (half a timeout to spare, for a loaded machine).
    b.setBehaviour(
            testsupport::behaving([](Behaviour &x) { x.delay = std::chrono::milliseconds(1500); }));
    o = ctl::exchange(engine, to(b, Function::ReadBroadcastDistributionTable, readBdt(), 1000, 3));
    EXPECT_EQ(o.status, Outcome::Status::Answered);
    EXPECT_EQ(o.attempts, 2);
}

// An exchange cut short by an interrupt ends its request: the answer that comes
// after it is unmatched, and the next exchange on the same engine gets its own.
TEST(Engine, InterruptedExchangeLeavesNothingBehind)
{
    testsupport::Site site;
    testsupport::Bbmd &bbmd = site.add({127, 0, 1, 1}, 0, {{{{192, 0, 2, 1}, 47808}}});
    bbmd.setBehaviour(
            testsupport::behaving([](Behaviour &x) { x.delay = std::chrono::milliseconds(500); }));
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    ASSERT_EQ(::write(pipeFds[1], "x", 1), 1);

    Engine engine;
    std::vector<Function> unmatched;
    engine.onUnmatched([&](const ctl::Arrival &a) {
        unmatched.push_back(static_cast<Function>(a.octets[1]));
    });
    const Outcome cut = ctl::exchange(
            engine, to(bbmd, Function::ReadBroadcastDistributionTable, readBdt()), pipeFds[0]);
    EXPECT_EQ(cut.status, Outcome::Status::Interrupted);
    EXPECT_EQ(cut.attempts, 1); // sent, its answer unknown
    EXPECT_EQ(engine.outstanding(), 0u);

    const Outcome next =
            ctl::exchange(engine, to(bbmd, Function::ReadForeignDeviceTable, readFdt()));
    ASSERT_EQ(next.status, Outcome::Status::Answered);
    EXPECT_EQ(next.answer[1], static_cast<std::uint8_t>(Function::ReadForeignDeviceTableAck));
    EXPECT_EQ(unmatched, std::vector<Function> {Function::ReadBroadcastDistributionTableAck});
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

// Once a signal has been seen, the engine itself refuses every send that changes
// a device, whatever the command asks: only reads and the command's own clean-up
// go out. A retry of a change already sent is refused too.
TEST(Engine, NothingThatChangesIsSentAfterASignal)
{
    struct Case
    {
        const char *name;
        Request::Kind kind;
        Function function;
        bool sent;
    };
    bvll::PacketBuffer b {};
    const std::vector<std::uint8_t> remove(
            b.begin(),
            b.begin()
                    + static_cast<long>(
                            bvll::buildDeleteForeignDeviceTableEntry(b, {{127, 0, 0, 9}, 47808})));
    const std::vector<Case> cases = {
            {"read", Request::Kind::Read, Function::ReadBroadcastDistributionTable, true},
            {"write", Request::Kind::Change, Function::WriteBroadcastDistributionTable, false},
            {"delete of another's entry", Request::Kind::Change,
             Function::DeleteForeignDeviceTableEntry, false},
            {"delete of its own entry", Request::Kind::CleanUp,
             Function::DeleteForeignDeviceTableEntry, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::Site site;
        testsupport::Bbmd &bbmd = site.add();
        Engine engine;
        ctl::interrupt();
        Request r = to(bbmd, c.function,
                       c.function == Function::DeleteForeignDeviceTableEntry ? remove : readBdt());
        r.kind = c.kind;
        const Outcome o = ctl::exchange(engine, r);
        ctl::clearInterrupt();
        ASSERT_TRUE(site.settle());
        EXPECT_EQ(bbmd.received(c.function), c.sent ? 1 : 0);
        EXPECT_EQ(o.status, c.sent ? Outcome::Status::Answered : Outcome::Status::Interrupted);
        EXPECT_EQ(o.sent(), c.sent);
    }

    // Sent before the signal, unanswered: its retry does not go out.
    testsupport::Site site;
    testsupport::Bbmd &silent = site.add();
    silent.setBehaviour(testsupport::behaving([](Behaviour &x) { x.silent = true; }));
    Engine engine;
    int sends = 0;
    engine.onSent([&](Engine::Id, const Request &, int) { ++sends; });
    Outcome o;
    engine.submit(to(silent, Function::WriteBroadcastDistributionTable, readBdt(), 50, 3),
                  [&](Engine::Id, Outcome &&done) { o = std::move(done); });
    EXPECT_EQ(sends, 1);
    ctl::interrupt();
    ASSERT_TRUE(engine.run());
    ctl::clearInterrupt();
    EXPECT_EQ(o.status, Outcome::Status::Interrupted);
    EXPECT_EQ(o.attempts, 1);
    EXPECT_EQ(sends, 1);
}

} // namespace
