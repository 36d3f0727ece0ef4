// Prepares a title's portable shader seed outside an installation, from a
// package directory and one title record of the precompiled catalog. Prints
// the progress messages, then one JSON result.
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "assets/shader_preparation.h"
#include "entry/output.h"
#include "foundation/json.h"
#include "foundation/paths.h"

int main(int argc, char** argv) {
    CLI::App app{"Prepare a title's portable shader seed"};
    std::string root;
    std::string data_root;
    std::string title_record;
    app.add_option("--root", root, "package directory")->required();
    app.add_option("--data-root", data_root, "data root")->required();
    app.add_option("--title-record", title_record, "JSON file holding one title record")->required();
    CLI11_PARSE(app, argc, argv);

    try {
        const vornak::json record = vornak::load_json_object(title_record);
        const auto pack = vornak::assets::prepare_shader_seed(
            root, data_root, record,
            [](std::string_view, std::string_view message) { std::cerr << message << std::endl; });
        vornak::entry::print_result(std::cout, vornak::ordered_json{
                                                   {"status", "ok"},
                                                   {"pack", pack ? vornak::json(vornak::resolve_path(*pack).string()) : vornak::json()}});
        return 0;
    } catch (const std::exception& error) {
        vornak::entry::print_error(std::cout, error.what());
        return 1;
    }
}
