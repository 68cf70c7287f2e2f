#include "app/logview/log_view.h"

#include <gtest/gtest.h>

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

// Readable failures.
void PrintTo(const QString &s, std::ostream *out)
{
    *out << '"' << s.toStdString() << '"';
}

void PrintTo(const QColor &c, std::ostream *out)
{
    *out << c.name().toStdString();
}

namespace {

using bvll::TColor;

// A window with a field before and after the view, as in the main window.
class LogViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window = std::make_unique<QWidget>();
        auto *layout = new QVBoxLayout(window.get());
        before = new QLineEdit;
        view = new TRichEdit;
        after = new QLineEdit;
        layout->addWidget(before);
        layout->addWidget(view);
        layout->addWidget(after);
        window->resize(400, 300);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        QGuiApplication::clipboard()->clear();
    }

    void append(std::size_t n, const char *prefix = "line ")
    {
        for (std::size_t i = 0; i < n; ++i)
            view->AppendLine(prefix + std::to_string(view->lineCount()));
    }

    // Lets the batched refresh run, as the event loop does between datagrams.
    void settle()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->refreshPending(); }));
    }

    // The view's context menu, as a right click opens it.
    QMenu *openContextMenu()
    {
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
    ASSERT_EQ(image.pixelColor(image.width() - 3, 2), QColor(Qt::white));
    for (std::size_t i = 0; i < colours.size(); ++i) {
        // Glyph stems are solid pixels in the pen's colour; edges are blends.
        std::map<QRgb, int> seen;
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
    EXPECT_EQ(
            selected.pixelColor(1 + QFontMetrics(view->font()).horizontalAdvance(QLatin1Char('0')),
                                pitch + 1),
            highlight);
}

TEST_F(LogViewTest, TextIsLatin1Octets)
{
    view->AppendLine(std::string("caf\xE9 \xFF", 6));
    view->selectAll();
    EXPECT_EQ(view->selectedText(), QString::fromUtf8("café ÿ"));
}

TEST_F(LogViewTest, RevealEndKeepsTheEndInSightWhileAnotherControlHasFocus)
{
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
    QMenu *menu = view->findChild<QMenu *>();
    ASSERT_NE(menu, nullptr);
    const QList<QAction *> actions = menu->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), QStringLiteral("&Copy"));
    EXPECT_FALSE(actions[0]->isEnabled());
    EXPECT_EQ(actions[1]->text(), QStringLiteral("Select &All"));
    actions[1]->trigger();
    menu->close();
    EXPECT_EQ(view->selectedText(), QStringLiteral("line 0\nline 1\nline 2"));
}

TEST_F(LogViewTest, FixedFontNoHorizontalScrollingAndNoTabStop)
{
    const QFontInfo font(view->font());
    EXPECT_TRUE(font.fixedPitch()) << font.family().toStdString();
    EXPECT_EQ(font.pixelSize(), 15);

    view->AppendLine(std::string(5000, 'X'));
    view->RevealEnd();
    settle();
    EXPECT_FALSE(view->horizontalScrollBar()->isVisible());
    EXPECT_EQ(view->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    EXPECT_FALSE(view->hasFocus());
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
