/*
 * GUI tests of TRichEdit in a small window with a line edit before and after it. LogViewTest
 * builds that window and gives helpers: append names lines by their index, settle waits for the
 * batched refresh, cell turns a line and column into a viewport point, and openContextMenu sends
 * the event a right click sends. Tests drive the view through its public calls and simulated mouse
 * and key events, then check text, colours, painted pixels, scroll position and clipboard.
 * StoredLogTest adds small store options in a temporary directory and a box recorder, for copy,
 * save and painting with most of the log outside memory.
 */
#include "app/logview/log_view.h"
#include "app/tests/gui_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMimeData>
#include <QPainter>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <map>
#include <memory>
#include <ostream>
#include <string>

namespace {

using bvll::TColor;

// A window with a field before and after the view, as in the main window.
class LogViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The layout takes the three children; deleting window deletes them, and a child deleted
        // earlier, as one test does with view, is removed from it first.
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        before = new QLineEdit;
        view = new TRichEdit;
        view->setNotices(boxes::logViewNotices());
        after = new QLineEdit;
        layout->addWidget(before);
        layout->addWidget(view);
        layout->addWidget(after);
        window->resize(400, 300);
        window->show();
        // Waiting for exposure makes geometry, fonts and grabs real before any test measures them.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Cleared so that a previous test's copy cannot make a clipboard check pass.
        QGuiApplication::clipboard()->clear();
    }

    void append(std::size_t n, const char *prefix = "line ")
    {
        // Each line's text is the prefix plus the count at the time, so line i reads "line i" and
        // tests can spell out expected selections.
        for (std::size_t i = 0; i < n; ++i)
            view->AppendLine(prefix + std::to_string(view->lineCount()));
    }

    // Lets the batched refresh run, as the event loop does between datagrams.
    void settle()
    {
        // qWaitFor runs the event loop until the refresh is no longer pending; a failure here
        // means it timed out.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->refreshPending(); }));
    }

    // The view's context menu, as a right click opens it.
    QMenu *openContextMenu()
    {
        // Sent to the viewport, as a right click is; the last QMenu child is the newest, since
        // menus from earlier calls may still be children of the view.
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5),
                                view->mapToGlobal(QPoint(5, 5)));
        QCoreApplication::sendEvent(view->viewport(), &event);
        const auto menus = view->findChildren<QMenu *>();
        return menus.isEmpty() ? nullptr : menus.back();
    }

    static QAction *actionNamed(QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }

    // The viewport point at the left edge of a character cell.
    QPoint cell(std::size_t line, int column) const
    {
        const QFontMetrics metrics(view->font());
        const int row = static_cast<int>(line - view->firstVisibleLine());
        return {2 + column * metrics.horizontalAdvance(QLatin1Char('0')),
                row * metrics.lineSpacing() + metrics.lineSpacing() / 2};
    }

    std::unique_ptr<QWidget> window;
    QLineEdit *before = nullptr;
    TRichEdit *view = nullptr;
    QLineEdit *after = nullptr;
};

TEST_F(LogViewTest, LinesKeepTheColourCurrentWhenAppended)
{
    // Before any SetLineColor a line takes clBlue; each colour then holds for every later line,
    // the empty one included.
    view->AppendLine("no colour set");
    view->SetLineColor(bvll::clGreen);
    view->AppendLine("192.0.2.10:");
    view->SetLineColor(bvll::clPurple);
    view->AppendLine("Read Broadcast Distribution Table");
    view->AppendLine("");
    view->SetLineColor(bvll::clBlack);
    view->AppendLine("----------");

    const std::vector<std::pair<std::string, TColor>> expected {
            {"no colour set", bvll::clBlue},
            {"192.0.2.10:", bvll::clGreen},
            {"Read Broadcast Distribution Table", bvll::clPurple},
            {"", bvll::clPurple},
            {"----------", bvll::clBlack},
    };
    ASSERT_EQ(view->lineCount(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(view->lineText(i), expected[i].first) << "line " << i;
        EXPECT_EQ(view->lineColor(i), expected[i].second) << "line " << i;
    }
}

TEST_F(LogViewTest, PaintsEachLineInItsColour)
{
    const std::vector<TColor> colours {bvll::clGreen, bvll::clPurple, bvll::clBlue, bvll::clBlack};
    for (TColor c : colours) {
        view->SetLineColor(c);
        view->AppendLine("81 0A 00 1C 01 20 FF FF ");
    }
    settle();
    const QImage image = view->viewport()->grab().toImage();
    const int pitch = QFontMetrics(view->font()).lineSpacing();
    // A point near the top-right of the first row must be the white background, which the colour
    // checks below rely on.
    ASSERT_EQ(image.pixelColor(image.width() - 3, 2), QColor(Qt::white));
    for (std::size_t i = 0; i < colours.size(); ++i) {
        // Glyph stems are solid pixels in the pen's colour; edges are blends.
        std::map<QRgb, int> seen;
        // Alpha is masked off so only RGB is counted. Each row must contain its own colour and
        // none of the other three, since only glyph stems are solid.
        for (int y = static_cast<int>(i) * pitch; y < static_cast<int>(i + 1) * pitch; ++y)
            for (int x = 0; x < image.width(); ++x)
                ++seen[image.pixel(x, y) & 0xFFFFFF];
        for (std::size_t k = 0; k < colours.size(); ++k) {
            const QRgb rgb = qRgb(colours[k].red, colours[k].green, colours[k].blue) & 0xFFFFFF;
            EXPECT_EQ(seen.count(rgb) > 0, k == i) << "row " << i << ", colour " << k;
        }
    }

    view->selectAll();
    const QImage selected = view->viewport()->grab().toImage();
    const QColor highlight = view->palette().color(QPalette::Highlight);
    // A point just inside the second row, left of its second cell, must be the palette's Highlight
    // colour: the selection is painted as a filled background.
    EXPECT_EQ(
            selected.pixelColor(1 + QFontMetrics(view->font()).horizontalAdvance(QLatin1Char('0')),
                                pitch + 1),
            highlight);
}

TEST_F(LogViewTest, TextIsLatin1Octets)
{
    // Each octet becomes the character of the same code, so the two high octets come back as the
    // characters in the expected string.
    view->AppendLine(std::string("caf\xE9 \xFF", 6));
    view->selectAll();
    EXPECT_EQ(view->selectedText(), QString::fromUtf8("café ÿ"));
}

TEST_F(LogViewTest, RevealEndKeepsTheEndInSightWhileAnotherControlHasFocus)
{
    // Focus is elsewhere and must stay there, checked at the end: following the end must not take
    // focus.
    before->setFocus();
    EXPECT_TRUE(view->hideSelection());
    append(500);
    settle();
    // Until told, the view stays where it is.
    EXPECT_EQ(view->firstVisibleLine(), 0u);
    EXPECT_FALSE(view->isEndVisible());

    view->RevealEnd();
    EXPECT_FALSE(view->hideSelection());
    EXPECT_TRUE(view->followsEnd());
    EXPECT_TRUE(view->isEndVisible());
    // After each RevealEnd the end is in sight even before the batched refresh; after it the
    // scroll bar sits at its maximum and the last line is the last one shown whole.
    for (int batch = 0; batch < 5; ++batch) {
        append(300);
        view->RevealEnd();
        EXPECT_TRUE(view->isEndVisible()) << "batch " << batch;
        settle();
        const QScrollBar *bar = view->verticalScrollBar();
        EXPECT_EQ(bar->value(), bar->maximum()) << "batch " << batch;
        EXPECT_EQ(view->firstVisibleLine() + view->visibleLineCount(), view->lineCount());
    }
    EXPECT_TRUE(before->hasFocus());
}

// Scrolled away, the view stays put until the next message; each message brings
// the end back, and leaves the user's selection as it was.
TEST_F(LogViewTest, EachMessageRevealsTheEndWhereverTheUserScrolled)
{
    view->RevealEnd();
    append(400);
    settle();
    ASSERT_TRUE(view->isEndVisible());

    QScrollBar *bar = view->verticalScrollBar();
    bar->setValue(100);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell(101, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, cell(102, 3));
    const QString selected = view->selectedText();
    ASSERT_EQ(selected, QStringLiteral("line 101\nlin"));
    EXPECT_FALSE(view->followsEnd());
    append(50);
    settle();
    EXPECT_EQ(view->firstVisibleLine(), 100u);

    append(200);
    // RevealEnd brings the end back without touching the selection.
    view->RevealEnd();
    EXPECT_TRUE(view->isEndVisible());
    settle();
    EXPECT_TRUE(view->isEndVisible());
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_EQ(view->firstVisibleLine() + view->visibleLineCount(), view->lineCount());
    EXPECT_EQ(view->selectedText(), selected);
}

TEST_F(LogViewTest, UncheckedScrollToNewLinesKeepsTheViewWhereTheUserPutIt)
{
    view->RevealEnd();
    append(400);
    settle();
    QMenu *menu = openContextMenu();
    ASSERT_NE(menu, nullptr);
    QAction *follow = actionNamed(menu, QStringLiteral("Scroll to new lines"));
    ASSERT_NE(follow, nullptr);
    EXPECT_TRUE(follow->isCheckable());
    EXPECT_TRUE(follow->isChecked());
    follow->trigger();
    menu->close();
    EXPECT_FALSE(view->scrollsToNewLines());

    // At the bottom or scrolled up: the lines in sight stay in sight.
    for (const int top : {-1, 100}) {
        QScrollBar *bar = view->verticalScrollBar();
        bar->setValue(top < 0 ? bar->maximum() : top);
        const std::size_t first = view->firstVisibleLine();
        for (int message = 0; message < 3; ++message) {
            append(30);
            view->RevealEnd();
        }
        settle();
        EXPECT_EQ(view->firstVisibleLine(), first) << "top " << top;
        EXPECT_FALSE(view->isEndVisible());
    }

    menu = openContextMenu();
    ASSERT_NE(menu, nullptr);
    follow = actionNamed(menu, QStringLiteral("Scroll to new lines"));
    ASSERT_NE(follow, nullptr);
    EXPECT_FALSE(follow->isChecked());
    // Turning the option on reveals the end at once, before any new message.
    follow->trigger();
    menu->close();
    EXPECT_TRUE(view->scrollsToNewLines());
    EXPECT_TRUE(view->isEndVisible());
    append(30);
    view->RevealEnd();
    settle();
    EXPECT_TRUE(view->isEndVisible());
}

TEST_F(LogViewTest, MouseDragSelectsAndCtrlCCopies)
{
    append(5);
    settle();
    QWidget *port = view->viewport();
    QTest::mousePress(port, Qt::LeftButton, {}, cell(1, 2));
    EXPECT_TRUE(view->hasFocus());
    QTest::mouseMove(port, cell(3, 4));
    QTest::mouseRelease(port, Qt::LeftButton, {}, cell(3, 4));
    EXPECT_EQ(view->selectedText(), QStringLiteral("ne 1\nline 2\nline"));

    // Shift+click extends from the same anchor.
    QTest::mouseClick(port, Qt::LeftButton, Qt::ShiftModifier, cell(0, 5));
    EXPECT_EQ(view->selectedText(), QStringLiteral("0\nli"));

    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("0\nli"));
}

TEST_F(LogViewTest, KeyboardMovesAndShiftExtends)
{
    append(6);
    settle();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell(1, 0));
    QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("line 1\nli"));

    QTest::keyClick(view, Qt::Key_End);
    QTest::keyClick(view, Qt::Key_Home, Qt::ShiftModifier);
    EXPECT_EQ(view->selectedText(), QStringLiteral("line 2"));

    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(view->selectedText(), QStringLiteral("\nline 3\nline 4\nline 5"));
    // Right drops the selection at its end; Up keeps the column.
    QTest::keyClick(view, Qt::Key_Right);
    EXPECT_EQ(view->selectedText(), QString());
    QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(view, Qt::Key_Up, Qt::ShiftModifier);
    EXPECT_EQ(view->selectedText(), QStringLiteral(" 4\nline 5"));
}

TEST_F(LogViewTest, KeyboardScrollsToTheCursor)
{
    view->RevealEnd();
    append(300);
    settle();
    // The view follows the end, so the last line is in sight to click. Ctrl+Home scrolls to the
    // top, which ends following; Ctrl+End brings the view back to the bottom, so following resumes
    // and new lines keep the end in sight without RevealEnd.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell(view->lineCount() - 1, 0));
    QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
    EXPECT_EQ(view->firstVisibleLine(), 0u);
    EXPECT_FALSE(view->followsEnd());
    QTest::keyClick(view, Qt::Key_PageDown);
    QTest::keyClick(view, Qt::Key_PageDown);
    EXPECT_GT(view->firstVisibleLine(), 0u);
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    EXPECT_TRUE(view->followsEnd());
    append(100);
    settle();
    EXPECT_TRUE(view->isEndVisible());
}

TEST_F(LogViewTest, SelectAllCopiesEveryLine)
{
    view->AppendLine("a");
    view->AppendLine("");
    view->AppendLine("ccc");
    // The click gives the view focus for the key presses.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell(0, 0));
    QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a\n\nccc"));

    // With nothing selected, copy leaves the clipboard alone.
    QTest::keyClick(view, Qt::Key_Home);
    view->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("a\n\nccc"));
}

TEST_F(LogViewTest, ContextMenuOffersCopyAndSelectAll)
{
    append(3);
    QContextMenuEvent event(QContextMenuEvent::Mouse, cell(0, 0), view->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(view->viewport(), &event);
    // A fresh fixture holds only this one menu, so the first QMenu child is it.
    QMenu *menu = view->findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&Copy"));
    // With nothing selected, Copy is disabled; Save Log As is enabled once there are lines.
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Select &All"));
    const auto save = std::find_if(actions.begin(), actions.end(), [](const QAction *a) {
        return a->text() == QStringLiteral("&Save Log As\u2026");
    });
    ASSERT_NE(save, actions.end());
    EXPECT_TRUE((*save)->isEnabled());
    actions[1]->trigger();
    menu->close();
    EXPECT_EQ(view->selectedText(), QStringLiteral("line 0\nline 1\nline 2"));
}

TEST_F(LogViewTest, FixedFontNoHorizontalScrollingAndNoTabStop)
{
    const QFontInfo font(view->font());
    EXPECT_TRUE(font.fixedPitch()) << font.family().toStdString();
    // A fixed-pitch font at 15 pixels, as cell() assumes.
    EXPECT_EQ(font.pixelSize(), 15);

    view->AppendLine(std::string(5000, 'X'));
    view->RevealEnd();
    settle();
    // Lines are never scrolled sideways, even 5000 characters long.
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    before->setFocus();
    // Tab goes from the field before to the one after, passing over the view.
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    EXPECT_FALSE(view->hasFocus());
}

// Lines long enough, and chunks small enough, that most of the log is sealed,
// compressed and in the file.
class StoredLogTest : public LogViewTest
{
protected:
    void SetUp() override
    {
        LogViewTest::SetUp();
        ASSERT_TRUE(dir.isValid());
        // Set before any line, the only time it is allowed; small sizes push most of the log out
        // of memory.
        view->setStoreOptions({256, 1024, dir.path().toStdString()});
    }

    void fill(std::size_t n)
    {
        for (std::size_t i = 0; i < n; ++i) {
            // Every third line is green and sender-like, the rest blue and numbered, so any line's
            // text and colour follow from its index, as the scrolling test recomputes.
            view->SetLineColor(i % 3 == 0 ? bvll::clGreen : bvll::clBlue);
            view->AppendLine(i % 3 == 0 ? "192.0.2." + std::to_string(i % 256) + ":"
                                        : "81 0B 00 0C " + std::to_string(i));
        }
    }

    QByteArray fileAt(const QString &path)
    {
        QFile file(path);
        // A file that cannot be read yields text no test expects, so the comparison fails.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
    }

    QTemporaryDir dir;
    guitest::BoxRecorder recorder;
};

TEST_F(StoredLogTest, CopyIsMadeWhenPastedAndOutlivesTheView)
{
    fill(3000);
    view->selectAll();
    const QString all = view->selectedText();
    // 3000 lines give 2999 line breaks: breaks only go between lines.
    ASSERT_EQ(all.count(QLatin1Char('\n')), 2999);
    view->copy();
    const QMimeData *data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(data->hasText());
    // Lines that arrive after the copy are not part of it.
    fill(10);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), all);

    // The clipboard text must still be whole after the view is gone.
    delete view;
    view = nullptr;
    EXPECT_EQ(QGuiApplication::clipboard()->text(), all);
    EXPECT_TRUE(recorder.seen.empty());
}

TEST_F(StoredLogTest, CopyAboveTheLimitOffersToSaveInstead)
{
    // Allowed here because no line has been appended yet.
    view->setStoreOptions({64 * 1024, 1 << 20, dir.path().toStdString()});
    const std::string line(1000, 'A');
    // Each line counts 1000 octets plus a break. kCopyLimit is 16777216, so the loop stops at
    // 16761 lines, whose selection is 16761000 + 16760 = 16777760 octets.
    while (view->lineCount() * (line.size() + 1) <= TRichEdit::kCopyLimit)
        view->AppendLine(line);
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    view->selectAll();
    EXPECT_GT(view->selectedSize(), TRichEdit::kCopyLimit);
    view->copy();
    // A single box, captioned with the application's title, offering to save with two buttons.
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].caption, QStringLiteral("Tesmo/Varnik BBMD Configuration Tool"));
    EXPECT_TRUE(recorder.seen[0].text.contains(QStringLiteral("Save the whole log to a file")))
            << recorder.seen[0].text.toStdString();
    EXPECT_EQ(recorder.seen[0].buttons, 2);
    // Closed without choosing to save: the clipboard is left alone.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

TEST_F(StoredLogTest, SaveWritesWhatSelectAllAndCopyGive)
{
    fill(5000);
    // A line with a high octet, then an empty last line, so the file must end in the same
    // break-then-nothing as the selection.
    view->AppendLine(std::string("caf\xE9", 4));
    view->AppendLine("");
    view->selectAll();
    const QString all = view->selectedText();
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    ASSERT_TRUE(view->saveLog(path));
    // The file is read as UTF-8 and must equal the selected text, high octet included.
    EXPECT_EQ(QString::fromUtf8(fileAt(path)), all);
    // Saving again replaces the file whole.
    view->AppendLine("one more");
    ASSERT_TRUE(view->saveLog(path));
    EXPECT_TRUE(fileAt(path).endsWith("\n\none more"));
    EXPECT_TRUE(recorder.seen.empty());
    // Only log.txt remains: whatever the save wrote on the way is gone.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {QStringLiteral("log.txt")});
}

TEST_F(StoredLogTest, SaveThatFailsSaysWhyAndLeavesNoFile)
{
    fill(20000);
    // Into a folder that is not there.
    EXPECT_FALSE(view->saveLog(dir.filePath(QStringLiteral("none/log.txt"))));
    ASSERT_EQ(recorder.seen.size(), 1u);
    EXPECT_EQ(recorder.seen[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(recorder.seen[0].text.startsWith(QStringLiteral("Cannot save the log to ")))
            << recorder.seen[0].text.toStdString();

    // A disk that fills up half-way: an older file of that name is left as it was.
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("older");
    }
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Above RLIMIT_FSIZE a write fails; SIGXFSZ is ignored so the process survives and the write
    // returns an error. 64 KiB is well under 20000 lines.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved_ok = view->saveLog(path);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(saved_ok);
    ASSERT_EQ(recorder.seen.size(), 2u);
    EXPECT_TRUE(recorder.seen[1].text.startsWith(QStringLiteral("Cannot save the log to ")));
    // The older file keeps its content and no other file is left, so the failed write never
    // touched log.txt.
    EXPECT_EQ(fileAt(path), "older");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList {QStringLiteral("log.txt")});
}

TEST_F(StoredLogTest, SaveLogAsAsksForTheFile)
{
    fill(100);
    const QString path = dir.filePath(QStringLiteral("chosen.txt"));
    // saveLogAs blocks in the dialog, so this runs from its event loop: it finds the dialog by
    // object name, picks the path and accepts. An ASSERT inside returns from the lambda only.
    QTimer::singleShot(0, [&] {
        auto *dialog = view->findChild<QFileDialog *>(QStringLiteral("SaveLogDialog"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept();
    });
    view->saveLogAs();
    view->selectAll();
    EXPECT_EQ(QString::fromUtf8(fileAt(path)), view->selectedText());
}

TEST_F(StoredLogTest, ScrollingAndPaintingReachEveryPart)
{
    fill(20000);
    view->RevealEnd();
    settle();
    QScrollBar *bar = view->verticalScrollBar();
    const QFontMetrics metrics(view->font());
    // At top, middle, late and last positions the scroll bar's value is the first visible line.
    for (const int at : {0, 7777, 15000, bar->maximum()}) {
        bar->setValue(at);
        const auto line = static_cast<std::size_t>(at);
        ASSERT_EQ(view->firstVisibleLine(), line);
        const bool green = at % 3 == 0;
        const std::string text = green ? "192.0.2." + std::to_string(at % 256) + ":"
                                       : "81 0B 00 0C " + std::to_string(at);
        EXPECT_EQ(view->lineText(line), text);

        // The first row shows this line: its text in its colour, read back from the
        // store (of a chunk in the file, for most of them) and painted.
        const QImage shown = view->viewport()->grab().toImage().copy(
                0, 0, view->viewport()->width(), metrics.lineSpacing());
        // Drawn here with the same font, origin, baseline and colours the view uses for green and
        // blue lines; a pixel-exact match means the line was read back and painted right.
        QImage expected(shown.size(), shown.format());
        expected.fill(Qt::white);
        QPainter painter(&expected);
        painter.setFont(view->font());
        painter.setPen(green ? QColor(0, 128, 0) : QColor(0, 0, 255));
        painter.drawText(2, metrics.ascent(), QString::fromStdString(text));
        painter.end();
        EXPECT_TRUE(shown == expected) << "at " << at;
    }
}
} // namespace
