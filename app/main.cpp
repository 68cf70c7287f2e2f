#include "app/boxes.h"
#include "app/command_line.h"
#include "app/tform1.h"
#include "udp/exception.h"

#include <QApplication>
#include <QTimer>

int main(int argc, char **argv)
{
    command_line::answerInfoRequests(argc, argv);
    QApplication app(argc, argv);
    const std::int32_t listenPort = command_line::listenPort(app);
    // Not the display name: Qt would append that to every caption, boxes included.
    QApplication::setApplicationName(boxes::kApplicationTitle);
    try {
        TForm1 Form1(listenPort);
        Form1.show();
        QTimer::singleShot(0, &Form1, &TForm1::ReportBindFailure);
        QApplication::exec();
    } catch (const udp::Exception &e) {
        boxes::showError(nullptr, QString::fromStdString(e.Message()));
    } catch (const std::exception &e) {
        boxes::showError(nullptr, QString::fromLocal8Bit(e.what()));
    }
    return 0;
}
