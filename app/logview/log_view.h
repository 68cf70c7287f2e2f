#pragma once

// The log view: a read-only, coloured, ever-growing list of lines. Only the lines
// in sight are painted, from a compact store, so that logging stays cheap however
// long the log grows.

#include "app/logview/line_store.h"
#include "bvll/display.h"

#include <QAbstractScrollArea>
#include <QTimer>

#include <cstddef>
#include <string>

class QMenu;

class TRichEdit : public QAbstractScrollArea, public bvll::LogView
{
    Q_OBJECT

public:
    explicit TRichEdit(QWidget *parent = nullptr);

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
    // Puts the selected text on the clipboard; an empty selection leaves it alone.
    void copy();

    // These describe the view as the next paint shows it.
    std::size_t firstVisibleLine() const;
    // Lines shown whole (fewer when the log is shorter than the view).
    std::size_t visibleLineCount() const;
    bool isEndVisible() const;
    // True while appended lines wait for the batched refresh.
    bool refreshPending() const;

protected:
    bool event(QEvent *e) override;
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

    void refresh();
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
