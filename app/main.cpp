#include "app/boxes.h"
#include "app/start_up.h"
#include "app/tform1.h"

#include <QApplication>

#include <memory>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Not the display name: Qt would append that to every caption, boxes included.
    QApplication::setApplicationName(boxes::kApplicationTitle);
    return startUp([] { return std::make_unique<TForm1>(); });
}
