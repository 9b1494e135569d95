#include "callout/callout.hpp"

namespace kiv::callout {

host::CommandPlugin plugin() { return host::CommandPluginBuilder("kiv-callout").build(); }

}  // namespace kiv::callout
