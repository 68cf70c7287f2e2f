#pragma once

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

// Called with each box just before its loop starts; tests inspect and close it.
using Observer = std::function<void(QMessageBox *box)>;
void setObserver(Observer observer);

} // namespace boxes
