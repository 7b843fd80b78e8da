// Bodies of the viewer and terminal commands.
#include "commands/host_bodies.hpp"

namespace qv::commands::host {

Answer open_viewer_body(std::string) { return unsupported("open_viewer"); }
Answer open_terminal_body(std::string) { return unsupported("open_terminal"); }
Answer terminal_ws_url_body(std::string) { return unsupported("terminal_ws_url"); }

}  // namespace qv::commands::host
