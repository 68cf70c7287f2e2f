// Bounded benchmark of the log view: append rate at log sizes up to 100 million
// lines, with the event loop running between batches so that the view repaints;
// resident memory per line; the cost of a paint and of scrolling to any point; copy
// and its paste; saving the log.

#include "app/boxes.h"
#include "app/logview/log_view.h"
#include "bvll/display.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::uint64_t residentOctets()
{
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0;
    std::uint64_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// An Original-Broadcast-NPDU of 28 octets as it arrives, verbose: five lines per
// datagram (sender, name, two dump lines, separator), 21 octets a line on average.
constexpr std::array<std::uint8_t, 28> kNpdu {
        0x81, 0x0B, 0x00, 0x1C, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0xFF, 0x10, 0x08, 0x09, 0x00,
        0x1B, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
// A Read-Broadcast-Distribution-Table-Ack with two entries: seven longer lines.
constexpr std::array<std::uint8_t, 24> kBdtAck {0x81, 0x03, 0x00, 0x18, 0xC0, 0x00, 0x02, 0x0A,
                                                0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0x00, 0xC0, 0x00,
                                                0x02, 0x0B, 0xBA, 0xC0, 0xFF, 0xFF, 0xFF, 0x00};

// Broadcasts come from many stations and their NPDUs differ: the last eight octets
// of each and the sender vary, so that the log does not compress away.
struct Feeder
{
    TRichEdit &view;
    std::size_t datagrams = 0;
    std::mt19937 random {1};
    std::array<std::uint8_t, 28> npdu = kNpdu;
    std::array<std::string, 200> senders = [] {
        std::array<std::string, 200> s;
        for (std::size_t i = 0; i < s.size(); ++i)
            s[i] = "198.51.100." + std::to_string(i + 1);
        return s;
    }();

    // Appends at least n lines the way the receive path does.
    void lines(std::size_t n)
    {
        const std::size_t target = view.lineCount() + n;
        while (view.lineCount() < target) {
            if (++datagrams % 4 == 0) {
                bvll::ShowReceived(view, {}, kBdtAck, "192.0.2.10");
            } else {
                const auto word = random();
                std::memcpy(npdu.data() + 20, &word, 4);
                std::memcpy(npdu.data() + 24, &datagrams, 4);
                bvll::ShowReceived(view, {}, npdu, senders[word % senders.size()]);
            }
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
constexpr int kRounds = 20;

double appendRateAt(TRichEdit &view, Feeder &feed, std::size_t size)
{
    while (view.lineCount() < size) {
        feed.lines(std::min<std::size_t>(kBatch * 10, size - view.lineCount()));
        runFrame();
    }
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) {
        const std::size_t before = view.lineCount();
        const auto start = std::chrono::steady_clock::now();
        feed.lines(kBatch);
        const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rates.push_back(static_cast<double>(view.lineCount() - before) / seconds);
        QCoreApplication::processEvents();
    }
    std::sort(rates.begin(), rates.end());
    double total = 0;
    for (const double r : rates)
        total += r;
    const double median = rates[rates.size() / 2];
    std::printf("append at %9zu lines: median %5.2f M lines/s, mean %5.2f (%d batches of %zu)\n",
                size, median / 1e6, total / kRounds / 1e6, kRounds, kBatch);
    std::fflush(stdout);
    return median;
}

double ms(const QElapsedTimer &t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

} // namespace

// argv[1]: the largest log, in lines (100 million unless told).
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::size_t largest = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000000;
    // Boxes are closed as they open, choosing their default.
    boxes::setObserver([](QMessageBox *box) { QTimer::singleShot(0, box, &QMessageBox::reject); });

    TRichEdit view;
    view.setNotices(boxes::logViewNotices());
    view.resize(629, 252);
    view.show();
    runFrame();

    Feeder feed {view};
    const std::uint64_t residentBefore = residentOctets();
    const auto startAll = std::chrono::steady_clock::now();
    double firstRate = 0;
    double lastRate = 0;
    for (std::size_t size : {std::size_t {1000}, std::size_t {100000}, std::size_t {1000000},
                             std::size_t {10000000}, std::size_t {100000000}}) {
        if (size > largest)
            size = largest;
        lastRate = appendRateAt(view, feed, size);
        if (firstRate == 0)
            firstRate = lastRate;
        if (size == 10000000) {
            // Saving the whole log: streamed, never built in memory.
            const QString path = QDir::temp().filePath(QStringLiteral("log_view_bench.txt"));
            const std::uint64_t residentSave = residentOctets();
            QElapsedTimer save;
            save.start();
            const bool ok = view.saveLog(path);
            const double seconds = ms(save) / 1e3;
            const auto octets = static_cast<double>(QFileInfo(path).size());
            std::printf("save of %zu lines: %s, %.1f s, %.0f MB/s, resident +%.1f MB\n",
                        view.lineCount(), ok ? "ok" : "FAILED", seconds, octets / seconds / 1e6,
                        static_cast<double>(residentOctets() - residentSave) / 1e6);
            QFile::remove(path);
        }
        if (size == largest)
            break;
    }
    const double fillSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startAll).count();
    runFrame();
    const std::uint64_t residentAfter = residentOctets();
    const std::size_t lines = view.lineCount();
    view.selectAll();
    const double textPerLine =
            static_cast<double>(view.selectedSize() - (lines - 1)) / static_cast<double>(lines);
    std::printf("filled %zu lines in %.0f s\n", lines, fillSeconds);
    std::printf("append rate at %zu lines / at 1000 lines: %.2f\n", lines, lastRate / firstRate);
    std::printf("resident growth: %.2f octets per line over %zu lines (text alone: %.1f)\n",
                static_cast<double>(residentAfter - residentBefore) / static_cast<double>(lines),
                lines, textPerLine);
    std::printf("store: %.1f MB in memory, %.1f MB in the temporary file (%.2f octets a line)\n",
                static_cast<double>(view.store().memoryUsed()) / 1e6,
                static_cast<double>(view.store().fileSize()) / 1e6,
                static_cast<double>(view.store().fileSize()) / static_cast<double>(lines));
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
    std::printf("paint of the full view at the end: %.0f us\n", ms(paint) * 1e3 / kPaints);

    // Scrolling to any point: mostly to chunks that are compressed, many of them in the file.
    {
        QScrollBar *bar = view.verticalScrollBar();
        std::mt19937 random(5);
        double worst = 0;
        double total = 0;
        constexpr int kJumps = 200;
        for (int i = 0; i < kJumps; ++i) {
            QElapsedTimer jump;
            jump.start();
            bar->setValue(static_cast<int>(random() % static_cast<unsigned>(bar->maximum() + 1)));
            view.viewport()->repaint();
            const double t = ms(jump);
            worst = std::max(worst, t);
            total += t;
        }
        std::printf("scroll to a random point and paint: mean %.2f ms, worst %.2f ms (%d jumps)\n",
                    total / kJumps, worst, kJumps);
        bar->setValue(bar->maximum());
    }

    // Copy: within the limit the clipboard gets its text when a paste asks; above it,
    // the offer to save instead comes at once.
    {
        QElapsedTimer copy;
        copy.start();
        view.selectAll();
        view.copy();
        std::printf("select all + copy of %zu lines (above the limit, offer closed): %.1f ms\n",
                    view.lineCount(), ms(copy));

        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClick(&view, Qt::Key_PageUp);
        // A selection of some 10 MB, from a point well before the end to the end.
        const std::size_t back = 400000;
        QScrollBar *bar = view.verticalScrollBar();
        bar->setValue(bar->maximum() - static_cast<int>(back));
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
        copy.restart();
        view.copy();
        const double copied = ms(copy);
        QElapsedTimer paste;
        paste.start();
        const qsizetype characters = QGuiApplication::clipboard()->text().size();
        std::printf("copy of %.1f MB: %.1f ms; its paste makes the text in %.0f ms (%lld "
                    "characters)\n",
                    static_cast<double>(view.selectedSize()) / 1e6, copied, ms(paste),
                    static_cast<long long>(characters));
    }
    return 0;
}
