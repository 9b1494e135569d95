// The program proper, loaded by the first stage (src/launcher).
#include "shell/shell.hpp"

#include <malloc.h>

extern "C" __attribute__((visibility("default"))) int kiv_desktop_main(int argc, char** argv) {
  // Large blocks (a driver's answer, up to 128 MiB) go back to the system when freed. By default
  // glibc raises this threshold after the first large block is freed, and later blocks of up to
  // 32 MiB then come from the arena of whichever worker thread read them: each huge answer left
  // some 30 MB behind for good. A fixed threshold (glibc's starting value) keeps it from moving.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  return kiv::shell::run(argc, argv);
}
