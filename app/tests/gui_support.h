#pragma once

// Helpers for the window's tests: the shared test support, and a recorder that
// sees and closes every box.

#include "app/boxes.h"
#include "testsupport/qt/qt_support.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace guitest {

using testsupport::Octets;
using testsupport::waitUntil;

// The BBMD of the window's tests: a loopback peer whose receive keeps the window's
// event loop running while it waits (a send may wait in it for its lookup).
class Peer : public testsupport::LoopbackPeer
{
public:
    std::optional<Octets> receive(std::chrono::milliseconds timeout = std::chrono::seconds(3)) const
    {
        auto got = testsupport::receivePumping(*this, timeout);
        return got ? std::optional<Octets>(std::move(got->octets)) : std::nullopt;
    }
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
