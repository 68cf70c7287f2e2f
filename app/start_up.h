#pragma once

#include <functional>
#include <memory>

class TForm1;

using WindowFactory = std::function<std::unique_ptr<TForm1>()>;

// Everything after the application object: makes the main window, shows it, tells
// of a failed bind once it is up and runs the loop until it is closed. An error
// while the window is made is shown in the error box, and the run ends there.
// Returns 0 either way.
int startUp(const WindowFactory &createWindow);
