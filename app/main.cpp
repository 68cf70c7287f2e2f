#include "app/boxes.h"
#include "app/command_line.h"
#include "app/start_up.h"
#include "app/tform1.h"

#include <QApplication>

#include <memory>

int main(int argc, char **argv)
{
    command_line::answerInfoRequests(argc, argv);
    QApplication app(argc, argv);
    const std::int32_t listenPort = command_line::listenPort(app);
    // Not the display name: Qt would append that to every caption, boxes included.
    QApplication::setApplicationName(boxes::kApplicationTitle);
    return startUp([listenPort] { return std::make_unique<TForm1>(listenPort); });
}
