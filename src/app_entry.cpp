// The program proper, loaded by the first stage (src/launcher).
#include "shell/shell.hpp"

extern "C" __attribute__((visibility("default"))) int kiv_desktop_main(int argc, char** argv) {
  return kiv::shell::run(argc, argv);
}
