#include "boxes.h"

#include "bvll/port_text.h"

#include <QMessageBox>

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
    show(parent, kApplicationTitle,
         QString::fromStdString(bvll::withFullStop(message.toStdString())), Icon::Critical);
}

void setObserver(Observer o)
{
    observer() = std::move(o);
}

} // namespace boxes
