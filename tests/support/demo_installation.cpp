/*
 * Takes a staged package from cartridge to running title: the constructor extracts the inputs, has
 * the package's prepare command process them, publishes the plugin and keeps the launch profile
 * that validation returns. set_inputs then edits the prepared manifest on disk, play launches the
 * runtime and report reads what it left. Inputs therefore have to be set before play, and report
 * needs an earlier play.
 */
#include "support/demo_installation.h"

#include <stdexcept>

#include "content/module_packaging.h"
#include "foundation/files.h"
#include "inputs/cartridge.h"
#include "install/game_runtime.h"
#include "install/runtime_contract.h"

namespace vornak::testing {

namespace fs = std::filesystem;

DemoInstallation::DemoInstallation(const fs::path& staged_package) : package_(staged_package) {
    const auto extracted = inputs::extract_decrypted_rom(root() / "demo" / "velmora-demo.3ds", root() / "extracted");
    romfs_ = extracted.romfs.path;
    const ProcessResult prepare =
        package_.run({"prepare", "--recipe", "velmora-demo-1.0", "--code", extracted.code.path.string(), "--exheader",
                      extracted.exheader.path.string(), "--romfs", romfs_.string(), "--output-root",
                      (data() / "titles").string()});
    if (prepare.exit_status != 0) throw std::runtime_error("preparing the demo title failed: " + prepare.out + prepare.err);
    // The prepare command prints its result as JSON on standard output; publishing and set_inputs
    // both work in the directory it names.
    directory_ = parse_json(prepare.out)["directory"].get<std::string>();

    content::publish_private_runtime({directory_, root() / "plugins" / "velmora-demo-1.0" / "velmora_title_aot.so",
                                      root() / "velmora_title_aot.so", root() / "Velmora.launch.json", data(),
                                      std::nullopt, root()});
    profile_ = install::validate_installed_runtime(root() / "Velmora", directory_, data(),
                                                   load_json_object(directory_ / "vornak-state.json")["runtime"]);
}

void DemoInstallation::set_inputs(const DemoInputs& inputs) const {
    json manifest = load_json_object(directory_ / "process-manifest.json");
    for (json& region : manifest["process"]["system_regions"]) {
        for (json& value : region["initial_values"]) {
            const auto offset = value["offset"].get<std::uint32_t>();
            // Changes only entries the manifest already holds, matched by region name and offset;
            // an input without such an entry is not added.
            if (region["name"] == "ctr_config_memory" && offset == 0x40) value["value"] = inputs.app_memory;
            if (region["name"] == "ctr_config_memory" && offset == 0x30) value["value"] = inputs.memory_mode;
            if (region["name"] == "ctr_shared_page" && offset == 0x04) value["value"] = inputs.running_hw;
        }
    }
    manifest["primary_thread"]["argument0"] = inputs.rounds;
    atomic_write_json(directory_ / "process-manifest.json", manifest);
}

int DemoInstallation::play() const {
    // An old report goes first, so report() cannot return one from an earlier run if the runtime
    // writes none. Removing a missing file is no error.
    fs::remove(data() / "runtime-state.json");
    return static_cast<int>(install::launch_runtime(root() / "Velmora", profile_, root()));
}

json DemoInstallation::report() const { return load_json_object(data() / "runtime-state.json"); }

}  // namespace vornak::testing
