#include "server_setup/server_setup.hpp"

namespace kiv::server_setup {

host::CommandPlugin plugin() { return host::CommandPluginBuilder("kiv-server-setup").build(); }

}  // namespace kiv::server_setup
