#pragma once

// Test support for suites that run Qt's event loop.

#include "testsupport/loopback_peer.h"
#include "testsupport/wait.h"

#include <QColor>
#include <QCoreApplication>
#include <QString>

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

// The next datagram at peer, keeping the event loop running while it waits.
inline std::optional<Datagram> receivePumping(const LoopbackPeer &peer,
                                              std::chrono::milliseconds timeout)
{
    std::optional<Datagram> got;
    waitUntil([&] { return (got = peer.tryReceive()).has_value(); }, timeout);
    return got;
}

} // namespace testsupport
