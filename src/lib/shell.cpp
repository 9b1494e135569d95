#include "lib/shell.hpp"

namespace kiv::shell {

int run(int, char**) { return 0; }

}  // namespace kiv::shell
