#pragma once

// The log view: a read-only, coloured, ever-growing list of lines. Only the lines
// in sight are painted, from a compact store, so that logging stays cheap however
// long the log grows. When even the store runs out of room, the view stops
// keeping messages, counts them and says how many at the end of the log.

#include "app/logview/line_store.h"
#include "app/logview/notices.h"
#include "bvll/display.h"

#include <QAbstractScrollArea>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class QMenu;

class TRichEdit : public QAbstractScrollArea, public bvll::LogView
{
    Q_OBJECT

public:
    explicit TRichEdit(QWidget *parent = nullptr);
    ~TRichEdit() override;

    void SetLineColor(bvll::TColor colour) override;
    void AppendLine(std::string_view text) override;
    void RevealEnd() override;

    std::size_t lineCount() const;
    std::string lineText(std::size_t i) const;
    bvll::TColor lineColor(std::size_t i) const;
    // True while new lines scroll the view: after RevealEnd, until the user scrolls
    // away from the bottom; each RevealEnd brings the end back into sight.
    bool followsEnd() const;
    // "Scroll to new lines" in the context menu, on at start. Off, the view stays
    // where the user put it; turning it on again reveals the end.
    bool scrollsToNewLines() const;
    void setScrollsToNewLines(bool on);
    // True until the first RevealEnd.
    bool hideSelection() const;

    // The selection's octets as Latin-1, lines joined by '\n'.
    QString selectedText() const;
    void selectAll();
    // Puts the selected text on the clipboard, made only when a paste asks for it;
    // an empty selection leaves it alone. Above kCopyLimit octets it offers to save instead.
    void copy();
    static constexpr std::uint64_t kCopyLimit = std::uint64_t {16} << 20;
    // Octets of the selected text, line breaks included.
    std::uint64_t selectedSize() const;

    // Writes the whole log, as Select All and Copy give it, to a file: streamed,
    // with a progress dialog when slow. On failure an error box tells why and no
    // file is left behind (an existing one is left as it was).
    bool saveLog(const QString &path);
    // Asks for the file, then saves.
    void saveLogAs();

    // Messages (each ended by RevealEnd) that the log could not keep.
    std::uint64_t notKeptCount() const { return notKept_; }
    // The line shown after the last one while notKeptCount is not 0.
    QString notKeptText() const;
    const logview::LineStore &store() const { return store_; }
    // Only before the first line.
    void setStoreOptions(const logview::LineStore::Options &options);
    // How the view tells the user (a warning, an error, an offer): the window's boxes.
    void setNotices(logview::Notices notices);

    // These describe the view as the next paint shows it.
    std::size_t firstVisibleLine() const;
    // Lines shown whole (fewer when the log is shorter than the view).
    std::size_t visibleLineCount() const;
    bool isEndVisible() const;
    // True while appended lines wait for the batched refresh.
    bool refreshPending() const;

protected:
    bool event(QEvent *e) override;
    bool viewportEvent(QEvent *e) override;
    void paintEvent(QPaintEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;
    void changeEvent(QEvent *e) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *e) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    void mouseDoubleClickEvent(QMouseEvent *e) override;
    void contextMenuEvent(QContextMenuEvent *e) override;

private:
    struct Position
    {
        std::size_t line = 0;
        std::size_t column = 0;
        friend auto operator<=>(const Position &, const Position &) = default;
    };

    class LazyText;

    void refresh();
    void endMessage();
    void lost();
    void tellError(const QString &text);
    bool keepingAgain();
    std::size_t lineTotal() const;
    std::string_view lineAt(std::size_t line) const noexcept;
    bvll::TColor colourAt(std::size_t line) const noexcept;
    void textBetween(Position from, Position to, std::string &out) const;
    void updateMetrics();
    void autoScroll();
    QMenu *createContextMenu();

    std::size_t rows() const;
    std::size_t topLine() const;
    std::size_t bottomTop() const;
    bool following() const;
    bool hasSelection() const;
    Position positionAt(QPoint point) const;
    Position clamped(Position p) const;
    void moveCursor(Position to, bool extend);
    void ensureCursorVisible();

    logview::LineStore store_;
    logview::Notices notices_;
    // Given back when the store runs out of memory, so that the window can still tell so.
    std::unique_ptr<char[]> reserve_;
    bool keeping_ = true;
    bool inMessage_ = false;
    bool messageLost_ = false;
    bool told_ = false;
    std::uint64_t notKept_ = 0;
    std::chrono::steady_clock::time_point lastTry_ {};
    bvll::TColor colour_ = bvll::clBlue;
    bool hideSelection_ = true;
    // Whether the user left the view at the bottom; it stays there as lines arrive.
    bool atBottom_ = true;
    bool scrollToNewLines_ = true;
    bool pending_ = false;
    bool syncing_ = false;
    bool dragging_ = false;
    int lineHeight_ = 1;
    int ascent_ = 0;
    int charWidth_ = 1;
    QPoint dragPoint_;
    QTimer refreshTimer_;
    QTimer autoScrollTimer_;
    Position anchor_;
    Position cursor_;
};
