#pragma once

// Helpers for the window's tests: a loopback UDP peer, bounded waits that keep
// the event loop running, and a recorder that sees and closes every box.

#include "app/boxes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <vector>

// Readable failure messages for Qt's strings.
inline void PrintTo(const QString &text, std::ostream *out)
{
    *out << '"' << text.toStdString() << '"';
}

namespace guitest {

template<typename Predicate> bool waitUntil(Predicate &&done, int milliseconds = 5000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A UDP socket on 127.0.0.1 and a port of the system's choosing.
class Peer
{
public:
    Peer() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        if (fd < 0)
            throw std::runtime_error("socket");
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            throw std::runtime_error("bind");
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Peer() { ::close(fd); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    void sendTo(std::uint16_t toPort, const std::vector<std::uint8_t> &octets) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(toPort);
        ::sendto(fd, octets.data(), octets.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    // The next datagram, keeping the event loop running while it waits.
    std::optional<std::vector<std::uint8_t>> receive(int milliseconds = 3000) const
    {
        std::vector<std::uint8_t> data(4096);
        std::optional<std::vector<std::uint8_t>> result;
        waitUntil(
                [&] {
                    const ssize_t n = ::recv(fd, data.data(), data.size(), MSG_DONTWAIT);
                    if (n < 0)
                        return false;
                    data.resize(static_cast<std::size_t>(n));
                    result = data;
                    return true;
                },
                milliseconds);
        return result;
    }

    int fd;
    std::uint16_t port = 0;
};

struct SeenBox
{
    QString caption;
    QString text;
    QMessageBox::Icon icon;
    int buttons;
    bool okOnly;
    bool applicationModal;
};

// Records every box and closes it from within its own loop, after an optional
// action that runs while the box is open.
class BoxRecorder
{
public:
    BoxRecorder()
    {
        boxes::setObserver([this](QMessageBox *box) {
            const auto buttonList = box->buttons();
            seen.push_back({box->windowTitle(), box->text(), box->icon(),
                            static_cast<int>(buttonList.size()),
                            buttonList.size() == 1
                                    && box->standardButton(buttonList.front()) == QMessageBox::Ok,
                            box->windowModality() == Qt::ApplicationModal});
            QTimer::singleShot(0, box, [this, box] {
                if (whileOpen)
                    whileOpen();
                box->accept();
            });
        });
    }
    ~BoxRecorder() { boxes::setObserver(nullptr); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    std::vector<SeenBox> seen;
    std::function<void()> whileOpen;
};

} // namespace guitest
