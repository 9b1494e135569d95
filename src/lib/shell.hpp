// The program's start: assembles, builds and runs the application.
#pragma once

namespace kiv::shell {

// Never returns normally except with the process's exit status.
int run(int argc, char** argv);

}  // namespace kiv::shell
