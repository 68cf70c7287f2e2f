#include "app/start_up.h"

#include "app/boxes.h"
#include "app/tform1.h"
#include "udp/exception.h"

#include <QApplication>
#include <QTimer>

#include <exception>

int startUp(const WindowFactory &createWindow)
{
    try {
        const std::unique_ptr<TForm1> Form1 = createWindow();
        Form1->show();
        QTimer::singleShot(0, Form1.get(), &TForm1::ReportBindFailure);
        QApplication::exec();
    } catch (const udp::Exception &e) {
        boxes::showError(nullptr, QString::fromStdString(e.Message()));
    } catch (const std::exception &e) {
        boxes::showError(nullptr, QString::fromLocal8Bit(e.what()));
    }
    return 0;
}
