#pragma once

// Test support for suites that run Qt's event loop.

#include "testsupport/loopback_peer.h"
#include "testsupport/wait.h"

#include <QColor>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>
#include <ostream>

// Readable failure messages for Qt's values.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QColor &colour, std::ostream *out)
{
    *out << colour.name().toStdString();
}

namespace testsupport {

// Runs the event loop until done holds or the deadline passes.
template<typename Done>
bool waitUntil(Done &&done, std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    return waitFor(done, timeout,
                   [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); });
}

// A click at the top left of widget, posted as a user's would be: behind whatever
// the event loop already holds.
inline void postClick(QWidget &widget)
{
    const QPointF at(10, 10);
    QCoreApplication::postEvent(&widget,
                                new QMouseEvent(QEvent::MouseButtonPress, at, at,
                                                widget.mapToGlobal(at), Qt::LeftButton,
                                                Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(&widget,
                                new QMouseEvent(QEvent::MouseButtonRelease, at, at,
                                                widget.mapToGlobal(at), Qt::LeftButton,
                                                Qt::NoButton, Qt::NoModifier));
}

// The next datagram at peer, keeping the event loop running while it waits.
inline std::optional<Datagram> receivePumping(const LoopbackPeer &peer,
                                              std::chrono::milliseconds timeout)
{
    std::optional<Datagram> got;
    waitUntil([&] { return (got = peer.tryReceive()).has_value(); }, timeout);
    return got;
}

} // namespace testsupport
