// Bounded benchmark of the log view: append rate at several log sizes, with the
// event loop running between batches so that the view repaints, the cost of a
// paint, of select-all plus copy, and resident memory per line at a million lines.

#include "app/logview/log_view.h"
#include "bvll/display.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QScrollBar>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace {

std::uint64_t residentOctets()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// An Original-Unicast-NPDU of 28 octets as it arrives: five lines per datagram
// (sender, name, two dump lines, separator), 21 octets a line on average.
constexpr std::array<std::uint8_t, 28> kNpdu {
        0x81, 0x0A, 0x00, 0x1C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08, 0x09, 0x00,
        0x1B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
// A Read-Broadcast-Distribution-Table-Ack with two entries: seven longer lines.
constexpr std::array<std::uint8_t, 24> kBdtAck {0x81, 0x03, 0x00, 0x18, 0xC0, 0x00, 0x02, 0x0A,
                                                0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0x00,
                                                0x02, 0x0B, 0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0x00};

struct Feeder
{
    TRichEdit &view;
    std::size_t datagrams = 0;

    // Appends at least n lines the way the receive path does.
    void lines(std::size_t n)
    {
        const std::size_t target = view.lineCount() + n;
        while (view.lineCount() < target) {
            if (++datagrams % 4 == 0)
                bvll::ShowReceived(view, {}, kBdtAck, "192.0.2.10");
            else
                bvll::ShowReceived(view, {}, kNpdu, "198.51.100.7");
        }
    }
};

// One frame of the event loop: the batched refresh fires and the view repaints.
void runFrame()
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

constexpr std::size_t kBatch = 10000;

void appendRateAt(TRichEdit &view, Feeder &feed, std::size_t size)
{
    while (view.lineCount() < size) {
        feed.lines(std::min<std::size_t>(kBatch * 10, size - view.lineCount()));
        runFrame();
    }
    constexpr int kRounds = 5;
    double best = 0;
    double total = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t before = view.lineCount();
        const auto start = std::chrono::steady_clock::now();
        feed.lines(kBatch);
        const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double rate = static_cast<double>(view.lineCount() - before) / seconds;
        best = std::max(best, rate);
        total += rate;
        runFrame();
    }
    std::printf("append at %8zu lines: %6.1f M lines/s (mean of %d batches of %zu), best %6.1f M "
                "lines/s\n",
                size, total / kRounds / 1e6, kRounds, kBatch, best / 1e6);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    TRichEdit view;
    view.resize(629, 252);
    view.show();
    runFrame();

    Feeder feed {view};
    const std::uint64_t residentBefore = residentOctets();
    for (std::size_t size : {std::size_t {1000}, std::size_t {100000}, std::size_t {1000000}})
        appendRateAt(view, feed, size);
    const std::uint64_t residentAfter = residentOctets();
    const std::size_t lines = view.lineCount();
    std::printf("resident growth: %.1f octets per line over %zu lines (text alone: %.1f)\n",
                static_cast<double>(residentAfter - residentBefore) / static_cast<double>(lines),
                lines, [&] {
                    std::uint64_t text = 0;
                    for (std::size_t i = 0; i < lines; ++i)
                        text += view.lineText(i).size();
                    return static_cast<double>(text) / static_cast<double>(lines);
                }());
    std::printf("end visible: %s\n", view.isEndVisible() ? "yes" : "NO");

    // Sustained load: 100,000 lines a second in 1 ms slices for one second,
    // with the event loop (and so the repaints) running between the slices.
    {
        QElapsedTimer clock;
        clock.start();
        std::int64_t busy = 0;
        const std::size_t start = view.lineCount();
        for (int slice = 0; slice < 1000; ++slice) {
            QElapsedTimer work;
            work.start();
            feed.lines(100);
            QCoreApplication::processEvents();
            busy += work.nsecsElapsed();
            while (clock.nsecsElapsed() < (slice + 1) * 1000000LL)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        }
        std::printf("sustained 100k lines/s for 1 s: %zu lines, busy %.1f %% of the time\n",
                    view.lineCount() - start, static_cast<double>(busy) / 1e7);
    }

    constexpr int kPaints = 50;
    QElapsedTimer paint;
    paint.start();
    for (int i = 0; i < kPaints; ++i)
        view.viewport()->repaint();
    std::printf("paint of the full view: %.0f us\n",
                static_cast<double>(paint.nsecsElapsed()) / kPaints / 1e3);

    QElapsedTimer copy;
    copy.start();
    view.selectAll();
    view.copy();
    std::printf("select all + copy of %zu lines: %.0f ms (%lld characters)\n", view.lineCount(),
                static_cast<double>(copy.nsecsElapsed()) / 1e6,
                static_cast<long long>(QGuiApplication::clipboard()->text().size()));
    return 0;
}
