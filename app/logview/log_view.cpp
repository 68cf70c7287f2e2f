#include "app/logview/log_view.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <climits>

namespace {

constexpr int kMargin = 2;
// One frame: repaints and scroll-range updates are batched to at most this often.
constexpr int kRefreshMs = 16;
constexpr int kAutoScrollMs = 50;

QFont logFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::TypeWriter);
    font.setPixelSize(15);
    if (!QFontInfo(font).fixedPitch()) {
        for (const char *family : {"DejaVu Sans Mono", "Liberation Mono"}) {
            font.setFamily(QString::fromLatin1(family));
            if (QFontInfo(font).fixedPitch())
                break;
        }
    }
    return font;
}

QColor toQColor(bvll::TColor c)
{
    return QColor(c.red, c.green, c.blue);
}

int toInt(std::size_t n)
{
    return static_cast<int>(std::min<std::size_t>(n, INT_MAX));
}

} // namespace

TRichEdit::TRichEdit(QWidget *parent) : QAbstractScrollArea(parent)
{
    setFont(logFont());
    QPalette pal = palette();
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::Text, toQColor(bvll::clBlue));
    setPalette(pal);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setFocusPolicy(Qt::ClickFocus);
    updateMetrics();

    refreshTimer_.setSingleShot(true);
    refreshTimer_.setInterval(kRefreshMs);
    connect(&refreshTimer_, &QTimer::timeout, this, &TRichEdit::refresh);
    autoScrollTimer_.setInterval(kAutoScrollMs);
    connect(&autoScrollTimer_, &QTimer::timeout, this, &TRichEdit::autoScroll);
}

void TRichEdit::SetLineColor(bvll::TColor colour)
{
    colour_ = colour;
}

void TRichEdit::AppendLine(std::string_view text)
{
    // Only the store and a flag: the scroll range and the paint catch up once a frame.
    store_.append(text, colour_);
    if (!pending_) {
        pending_ = true;
        refreshTimer_.start();
    }
}

void TRichEdit::RevealEnd()
{
    hideSelection_ = false;
    // After every message the end is in sight again, wherever the user scrolled;
    // the selection is left as it is.
    if (scrollToNewLines_)
        atBottom_ = true;
    if (!pending_) {
        pending_ = true;
        refreshTimer_.start();
    }
}

std::size_t TRichEdit::lineCount() const
{
    return store_.size();
}

std::string TRichEdit::lineText(std::size_t i) const
{
    return std::string(store_.text(i));
}

bvll::TColor TRichEdit::lineColor(std::size_t i) const
{
    return store_.colour(i);
}

bool TRichEdit::followsEnd() const
{
    return following();
}

bool TRichEdit::hideSelection() const
{
    return hideSelection_;
}

bool TRichEdit::scrollsToNewLines() const
{
    return scrollToNewLines_;
}

void TRichEdit::setScrollsToNewLines(bool on)
{
    if (on == scrollToNewLines_)
        return;
    // Off: the view stays on the lines in sight now, also when a refresh is still due.
    // On: it goes to the end at once.
    if (pending_)
        refresh();
    scrollToNewLines_ = on;
    if (on) {
        atBottom_ = true;
        refresh();
    }
}

bool TRichEdit::refreshPending() const
{
    return pending_;
}

bool TRichEdit::following() const
{
    return !hideSelection_ && scrollToNewLines_ && atBottom_;
}

std::size_t TRichEdit::rows() const
{
    return static_cast<std::size_t>(std::max(1, viewport()->height() / lineHeight_));
}

std::size_t TRichEdit::bottomTop() const
{
    const std::size_t count = store_.size();
    return count > rows() ? count - rows() : 0;
}

std::size_t TRichEdit::topLine() const
{
    // Before a pending refresh the scroll bar lags behind the store; a following
    // view already belongs at the bottom.
    if (pending_ && following())
        return bottomTop();
    return std::min(static_cast<std::size_t>(std::max(0, verticalScrollBar()->value())),
                    bottomTop());
}

std::size_t TRichEdit::firstVisibleLine() const
{
    return topLine();
}

std::size_t TRichEdit::visibleLineCount() const
{
    return std::min(rows(), store_.size() - topLine());
}

bool TRichEdit::isEndVisible() const
{
    return topLine() + rows() >= store_.size();
}

void TRichEdit::refresh()
{
    pending_ = false;
    refreshTimer_.stop();
    QScrollBar *bar = verticalScrollBar();
    // Range changes made here are not the user's scrolling.
    syncing_ = true;
    const int maximum = toInt(bottomTop());
    bar->setRange(0, maximum);
    bar->setPageStep(toInt(rows()));
    bar->setSingleStep(1);
    if (following())
        bar->setValue(maximum);
    syncing_ = false;
    viewport()->update();
}

void TRichEdit::updateMetrics()
{
    const QFontMetrics metrics(font());
    lineHeight_ = std::max(1, metrics.lineSpacing());
    ascent_ = metrics.ascent();
    charWidth_ = std::max(1, metrics.horizontalAdvance(QLatin1Char('0')));
}

void TRichEdit::scrollContentsBy(int, int)
{
    if (!syncing_) {
        const QScrollBar *bar = verticalScrollBar();
        atBottom_ = bar->value() >= bar->maximum();
    }
    viewport()->update();
}

void TRichEdit::resizeEvent(QResizeEvent *e)
{
    QAbstractScrollArea::resizeEvent(e);
    refresh();
    // A taller view can bring the end into sight without any scrolling.
    const QScrollBar *bar = verticalScrollBar();
    if (bar->value() >= bar->maximum())
        atBottom_ = true;
}

void TRichEdit::changeEvent(QEvent *e)
{
    QAbstractScrollArea::changeEvent(e);
    if (e->type() == QEvent::FontChange) {
        updateMetrics();
        refresh();
    }
}

bool TRichEdit::hasSelection() const
{
    return anchor_ != cursor_;
}

void TRichEdit::paintEvent(QPaintEvent *)
{
    QPainter painter(viewport());
    const QPalette &pal = palette();
    const std::size_t count = store_.size();
    const std::size_t top = topLine();
    // No wrap and no horizontal scrolling: what lies past the right edge is never drawn.
    const std::size_t fits =
            static_cast<std::size_t>(std::max(0, viewport()->width() / charWidth_)) + 2;
    const Position from = std::min(anchor_, cursor_);
    const Position to = std::max(anchor_, cursor_);
    const bool selection = hasSelection();

    for (std::size_t row = 0; row <= rows() && top + row < count; ++row) {
        const std::size_t line = top + row;
        const int y = toInt(row) * lineHeight_;
        const std::string_view text = store_.text(line);
        const std::size_t shown = std::min(text.size(), fits);
        const QString s = QString::fromLatin1(text.data(), static_cast<qsizetype>(shown));
        painter.setPen(toQColor(store_.colour(line)));
        painter.drawText(kMargin, y + ascent_, s);

        if (selection && line >= from.line && line <= to.line) {
            const std::size_t first = line == from.line ? std::min(from.column, shown) : 0;
            const std::size_t last = line == to.line ? std::min(to.column, shown) : shown;
            // A selected line break shows as one more highlighted cell.
            const int breakCell = line < to.line ? charWidth_ : 0;
            const int x = kMargin + toInt(first) * charWidth_;
            const int width = toInt(last - std::min(first, last)) * charWidth_ + breakCell;
            if (width > 0) {
                painter.fillRect(x, y, width, lineHeight_, pal.brush(QPalette::Highlight));
                painter.setPen(pal.color(QPalette::HighlightedText));
                painter.drawText(x, y + ascent_,
                                 s.mid(toInt(first), toInt(last - std::min(first, last))));
            }
        }
    }

    if (hasFocus() && cursor_.line >= top && cursor_.line <= top + rows()) {
        const int x = kMargin + toInt(cursor_.column) * charWidth_;
        const int y = toInt(cursor_.line - top) * lineHeight_;
        painter.fillRect(x, y, 1, lineHeight_, pal.brush(QPalette::Text));
    }
}

TRichEdit::Position TRichEdit::clamped(Position p) const
{
    const std::size_t count = store_.size();
    if (count == 0)
        return {};
    if (p.line >= count)
        return {count - 1, store_.text(count - 1).size()};
    p.column = std::min(p.column, store_.text(p.line).size());
    return p;
}

TRichEdit::Position TRichEdit::positionAt(QPoint point) const
{
    const std::size_t top = topLine();
    Position p;
    if (point.y() < 0) {
        p.line = top > 0 ? top - 1 : 0;
    } else {
        p.line = top + static_cast<std::size_t>(point.y() / lineHeight_);
    }
    const int x = std::max(0, point.x() - kMargin);
    p.column = static_cast<std::size_t>((x + charWidth_ / 2) / charWidth_);
    return clamped(p);
}

void TRichEdit::ensureCursorVisible()
{
    QScrollBar *bar = verticalScrollBar();
    const std::size_t top = topLine();
    if (cursor_.line < top)
        bar->setValue(toInt(cursor_.line));
    else if (cursor_.line >= top + rows())
        bar->setValue(toInt(cursor_.line + 1 - rows()));
}

void TRichEdit::moveCursor(Position to, bool extend)
{
    // Scrolling from here on must see every line already appended.
    if (pending_)
        refresh();
    cursor_ = to;
    if (!extend)
        anchor_ = to;
    ensureCursorVisible();
    viewport()->update();
}

void TRichEdit::selectAll()
{
    const std::size_t count = store_.size();
    if (count == 0)
        return;
    anchor_ = {};
    cursor_ = {count - 1, store_.text(count - 1).size()};
    viewport()->update();
}

QString TRichEdit::selectedText() const
{
    if (!hasSelection())
        return {};
    const Position a = clamped(anchor_);
    const Position b = clamped(cursor_);
    const Position from = std::min(a, b);
    const Position to = std::max(a, b);
    const auto piece = [&](std::size_t line) {
        const std::string_view text = store_.text(line);
        const std::size_t first = line == from.line ? std::min(from.column, text.size()) : 0;
        const std::size_t last = line == to.line ? std::min(to.column, text.size()) : text.size();
        return text.substr(first, last - std::min(first, last));
    };
    std::size_t size = 0;
    for (std::size_t line = from.line; line <= to.line; ++line)
        size += piece(line).size() + (line < to.line ? 1 : 0);
    std::string out;
    out.reserve(size);
    for (std::size_t line = from.line; line <= to.line; ++line) {
        out += piece(line);
        if (line < to.line)
            out += '\n';
    }
    return QString::fromLatin1(out.data(), static_cast<qsizetype>(out.size()));
}

void TRichEdit::copy()
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

bool TRichEdit::event(QEvent *e)
{
    // Copy and Select All belong to the view while it has the focus, even if the
    // window has shortcuts on the same keys.
    if (e->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(e);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            e->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(e);
}

void TRichEdit::keyPressEvent(QKeyEvent *e)
{
    if (e->matches(QKeySequence::Copy)) {
        copy();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    const std::size_t count = store_.size();
    const bool extend = e->modifiers().testFlag(Qt::ShiftModifier);
    const bool control = e->modifiers().testFlag(Qt::ControlModifier);
    const std::size_t page = std::max<std::size_t>(1, rows());
    Position to = clamped(cursor_);
    const std::size_t length = store_.text(to.line).size();
    switch (e->key()) {
    case Qt::Key_Up:
        if (to.line > 0)
            --to.line;
        break;
    case Qt::Key_Down:
        if (to.line + 1 < count)
            ++to.line;
        break;
    case Qt::Key_Left:
        // Without Shift, an arrow first drops a selection at the side it points to.
        if (!extend && hasSelection())
            to = clamped(std::min(anchor_, cursor_));
        else if (to.column > 0)
            --to.column;
        else if (to.line > 0)
            to = {to.line - 1, store_.text(to.line - 1).size()};
        break;
    case Qt::Key_Right:
        if (!extend && hasSelection())
            to = clamped(std::max(anchor_, cursor_));
        else if (to.column < length)
            ++to.column;
        else if (to.line + 1 < count)
            to = {to.line + 1, 0};
        break;
    case Qt::Key_PageUp:
        to.line -= std::min(to.line, page);
        break;
    case Qt::Key_PageDown:
        to.line = count == 0 ? 0 : std::min(to.line + page, count - 1);
        break;
    case Qt::Key_Home:
        to = control ? Position {} : Position {to.line, 0};
        break;
    case Qt::Key_End:
        to = control ? Position {count, 0} : Position {to.line, length};
        break;
    default:
        QAbstractScrollArea::keyPressEvent(e);
        return;
    }
    moveCursor(clamped(to), extend);
}

void TRichEdit::mousePressEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(e);
        return;
    }
    if (pending_)
        refresh();
    moveCursor(positionAt(e->position().toPoint()), e->modifiers().testFlag(Qt::ShiftModifier));
    dragging_ = true;
}

void TRichEdit::mouseMoveEvent(QMouseEvent *e)
{
    if (!dragging_ || !e->buttons().testFlag(Qt::LeftButton)) {
        QAbstractScrollArea::mouseMoveEvent(e);
        return;
    }
    dragPoint_ = e->position().toPoint();
    cursor_ = positionAt(dragPoint_);
    const bool outside = dragPoint_.y() < 0 || dragPoint_.y() >= viewport()->height();
    if (outside && !autoScrollTimer_.isActive())
        autoScrollTimer_.start();
    else if (!outside)
        autoScrollTimer_.stop();
    viewport()->update();
}

void TRichEdit::mouseReleaseEvent(QMouseEvent *e)
{
    if (e->button() == Qt::LeftButton) {
        dragging_ = false;
        autoScrollTimer_.stop();
    }
    QAbstractScrollArea::mouseReleaseEvent(e);
}

void TRichEdit::autoScroll()
{
    if (!dragging_) {
        autoScrollTimer_.stop();
        return;
    }
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(bar->value() + (dragPoint_.y() < 0 ? -1 : 1));
    cursor_ = positionAt(dragPoint_);
    viewport()->update();
}

void TRichEdit::mouseDoubleClickEvent(QMouseEvent *e)
{
    if (e->button() != Qt::LeftButton) {
        QAbstractScrollArea::mouseDoubleClickEvent(e);
        return;
    }
    // Selects the word under the pointer: a run of characters other than spaces.
    const Position at = positionAt(e->position().toPoint());
    const std::string_view text = store_.text(at.line);
    std::size_t first = at.column;
    std::size_t last = at.column;
    while (first > 0 && text[first - 1] != ' ')
        --first;
    while (last < text.size() && text[last] != ' ')
        ++last;
    anchor_ = {at.line, first};
    cursor_ = {at.line, last};
    dragging_ = false;
    viewport()->update();
}

QMenu *TRichEdit::createContextMenu()
{
    auto *menu = new QMenu(this);
    QAction *copyAction = menu->addAction(tr("&Copy"));
    copyAction->setShortcut(QKeySequence::Copy);
    copyAction->setEnabled(hasSelection());
    connect(copyAction, &QAction::triggered, this, &TRichEdit::copy);
    QAction *selectAllAction = menu->addAction(tr("Select &All"));
    selectAllAction->setShortcut(QKeySequence::SelectAll);
    selectAllAction->setEnabled(!store_.empty());
    connect(selectAllAction, &QAction::triggered, this, &TRichEdit::selectAll);
    menu->addSeparator();
    QAction *followAction = menu->addAction(tr("Scroll to new lines"));
    followAction->setCheckable(true);
    followAction->setChecked(scrollToNewLines_);
    connect(followAction, &QAction::toggled, this, &TRichEdit::setScrollsToNewLines);
    return menu;
}

void TRichEdit::contextMenuEvent(QContextMenuEvent *e)
{
    QMenu *menu = createContextMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(e->globalPos());
}
