#pragma once

// How the log view tells the user something. The view knows no boxes of its own:
// the window that holds it gives these, and an unset one says nothing (an offer is
// then declined).

#include <QString>

#include <functional>

class QWidget;

namespace logview {

struct Notices
{
    // A warning with one OK button.
    std::function<void(QWidget *parent, const QString &text)> warn;
    // An error, with one OK button.
    std::function<void(QWidget *parent, const QString &text)> error;
    // A warning that offers action beside Cancel; true when the user chose it.
    std::function<bool(QWidget *parent, const QString &text, const QString &action)> offer;
};

} // namespace logview
