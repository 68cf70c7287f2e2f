#include "boxes.h"

#include "app/box_text.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <exception>
#include <utility>

namespace boxes {
namespace {

Observer &observer()
{
    static Observer instance;
    return instance;
}

QMessageBox::Icon toQt(Icon icon)
{
    switch (icon) {
    case Icon::Critical:
        return QMessageBox::Critical;
    case Icon::Warning:
        return QMessageBox::Warning;
    case Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

// Distinct arrival errors told per window; more than this many are not told at all.
constexpr qsizetype kMaxArrivalErrors = 16;
constexpr char kToldProperty[] = "boxes.toldArrivalErrors";

} // namespace

void show(QWidget *parent, const QString &caption, const QString &text, Icon icon)
{
    QMessageBox box(toQt(icon), caption, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText); // paths and host names are shown, never interpreted
    box.setWindowModality(Qt::ApplicationModal);
    if (observer())
        observer()(&box);
    box.exec();
}

void showError(QWidget *parent, const QString &message)
{
    show(parent, kApplicationTitle, QString::fromStdString(withFullStop(message.toStdString())),
         Icon::Critical);
}

void showArrivalError(QWidget *parent, const QString &message)
{
    QStringList told;
    if (parent != nullptr) {
        told = parent->property(kToldProperty).toStringList();
        if (told.contains(message) || told.size() >= kMaxArrivalErrors)
            return;
        told.append(message);
        parent->setProperty(kToldProperty, told);
    }
    QObject *context = parent != nullptr ? static_cast<QObject *>(parent) : qApp;
    QTimer::singleShot(0, context, [window = QPointer<QWidget>(parent), message] {
        showError(window, message);
    });
}

bool offer(QWidget *parent, const QString &caption, const QString &text, Icon icon,
           const QString &action)
{
    QMessageBox box(toQt(icon), caption, text, QMessageBox::Cancel, parent);
    box.setTextFormat(Qt::PlainText);
    box.setWindowModality(Qt::ApplicationModal);
    QPushButton *chosen = box.addButton(action, QMessageBox::AcceptRole);
    box.setDefaultButton(chosen);
    if (observer())
        observer()(&box);
    box.exec();
    return box.clickedButton() == chosen;
}

void tellCurrentException(QWidget *parent, Tell tell) noexcept
{
    try {
        try {
            throw;
        } catch (const std::exception &e) {
            // The endpoint's errors carry their text in what() as well.
            tell(parent, QString::fromStdString(e.what()));
        }
    } catch (...) {
        // Telling failed (out of memory), or the error is of no known kind: nothing
        // more can be told, and nothing may leave into the event loop.
    }
}

void setObserver(Observer o)
{
    observer() = std::move(o);
}

logview::Notices logViewNotices()
{
    return {[](QWidget *parent, const QString &text) {
                show(parent, kApplicationTitle, text, Icon::Warning);
            },
            showError,
            [](QWidget *parent, const QString &text, const QString &action) {
                return offer(parent, kApplicationTitle, text, Icon::Warning, action);
            }};
}

} // namespace boxes
