#pragma once

#include <cstdint>

class QCoreApplication;

// The window program's command line: --help, --version and --port N. Anything else that Qt
// itself takes (-platform, -style ...) is left to Qt.
namespace command_line {

// Before the application object exists: answers --help and --version on standard output and
// ends the program, so that both work without a display.
void answerInfoRequests(int argc, char **argv);

// After the application object has taken out Qt's own options: returns the UDP port to listen
// on, 47808 unless --port says otherwise. A bad command line ends the program with status 2 and a
// one-line message on standard error.
std::int32_t listenPort(const QCoreApplication &app);

} // namespace command_line
