#pragma once

#include "app/logview/notices.h"

#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

// Every message box of the tool goes through here, so that tests can see each
// box while it is open and close it. A box is modal with one OK button; its own
// loop keeps the application's events (datagrams among them) flowing.
namespace boxes {

enum class Icon { None, Critical, Warning };

inline const QString kApplicationTitle = QStringLiteral("Tesmo/Varnik BBMD Configuration Tool");

void show(QWidget *parent, const QString &caption, const QString &text, Icon icon);

// The error box: the application title as caption, a stop icon, the full-stop rule.
void showError(QWidget *parent, const QString &message);

// An error raised while a datagram was taken in. It is shown once the arrival's
// handler has returned, never from inside it, and each text only once per window:
// an error that repeats with every datagram of a storm must not open a box per
// datagram, each box's loop taking in the next one.
void showArrivalError(QWidget *parent, const QString &message);

// How an error is told: the error box, or showArrivalError inside an arrival.
using Tell = void (*)(QWidget *parent, const QString &message);

// The one entry point for an exception that reached the edge of the window's code:
// call it inside a catch block; it tells the exception being handled. Never throws.
void tellCurrentException(QWidget *parent, Tell tell = showError) noexcept;

// A box that offers an action beside Cancel; true when the user chose the action.
bool offer(QWidget *parent, const QString &caption, const QString &text, Icon icon,
           const QString &action);

// The log view's notices as these boxes: the application's title, a warning icon.
logview::Notices logViewNotices();

// Called with each box just before its loop starts; tests inspect and close it.
using Observer = std::function<void(QMessageBox *box)>;
void setObserver(Observer observer);

} // namespace boxes
