// Bodies of the silo listings and life-cycle commands.
#include "commands/host_bodies.hpp"

namespace qv::commands::host {

Answer list_silos_body() { return unsupported("list_silos"); }
Answer list_images_body() { return unsupported("list_images"); }
Answer create_silo_body(CreateSiloArgs) { return unsupported("create_silo"); }
Answer start_silo_body(std::string) { return unsupported("start_silo"); }
Answer stop_silo_body(std::string) { return unsupported("stop_silo"); }
Answer restart_silo_body(std::string) { return unsupported("restart_silo"); }
Answer recover_silo_body(std::string) { return unsupported("recover_silo"); }
Answer destroy_silo_body(std::string) { return unsupported("destroy_silo"); }

}  // namespace qv::commands::host
