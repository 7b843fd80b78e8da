// Bodies of the silo listings and life-cycle commands.
#include "commands/host_bodies.hpp"

#include "adapter/records/service_error.hpp"

namespace qv::commands::host {

std::variant<CreateSiloSpec, std::string> build_create_silo_spec(const CreateSiloArgs& args) {
    if (args.variables.size() + args.secrets.size() > kMaxCreateValues) return std::string(kTooManyValuesText);
    auto spec = CreateSiloSpec::create(args.image_id)
                    .and_then([&](CreateSiloSpec s) { return std::move(s).with_id(args.id); })
                    .and_then([&](CreateSiloSpec s) { return std::move(s).with_egress_policy(args.egress_policy); });
    for (const auto& [name, value] : args.variables)
        spec = std::move(spec).and_then([&](CreateSiloSpec s) { return std::move(s).with_variable(name, value); });
    for (const auto& [name, value] : args.secrets)
        spec = std::move(spec).and_then([&](CreateSiloSpec s) { return std::move(s).with_secret(name, value); });
    if (!spec) return service_error_text(spec.error());
    return std::move(*spec);
}

Answer list_silos_body() { return unsupported("list_silos"); }
Answer list_images_body() { return unsupported("list_images"); }
Answer create_silo_body(CreateSiloArgs args) {
    auto spec = build_create_silo_spec(args);
    if (auto* text = std::get_if<std::string>(&spec)) return Answer::error(*text);
    return unsupported("create_silo");
}
Answer start_silo_body(std::string) { return unsupported("start_silo"); }
Answer stop_silo_body(std::string) { return unsupported("stop_silo"); }
Answer restart_silo_body(std::string) { return unsupported("restart_silo"); }
Answer recover_silo_body(std::string) { return unsupported("recover_silo"); }
Answer destroy_silo_body(std::string) { return unsupported("destroy_silo"); }

}  // namespace qv::commands::host
