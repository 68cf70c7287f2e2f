#include "ctl/commands.h"
#include "ctl/interrupt.h"

#include <unistd.h>

#include <iostream>

int main(int argc, char **argv)
{
    std::ios::sync_with_stdio(false);
    ctl::installInterruptHandlers();
    return ctl::run(
            argc, argv,
            {std::cout, std::cerr, ::isatty(STDOUT_FILENO) == 1, ::isatty(STDERR_FILENO) == 1});
}
