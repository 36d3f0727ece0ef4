// Prepares a title's portable shader seed outside an installation, from a
// package directory and one title record of the precompiled catalog. Prints
// the progress messages, then one JSON result.
#include <exception>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "assets/shader_preparation.h"
#include "foundation/json.h"
#include "foundation/paths.h"
#include "foundation/text.h"

namespace {

// One JSON object on standard output, in the command line's result form.
void print_result(const vornak::ordered_json& result) {
    std::cout << vornak::result_json_text(result);
    std::cout.flush();
}

}  // namespace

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
        const vornak::ordered_json path =
            pack ? vornak::ordered_json(vornak::decode_utf8_replacing(vornak::resolve_path(*pack).string()))
                 : vornak::ordered_json();
        print_result(vornak::ordered_json{{"status", "ok"}, {"pack", path}});
        return 0;
    } catch (const std::exception& error) {
        print_result(vornak::ordered_json{{"status", "error"}, {"error", vornak::decode_utf8_replacing(error.what())}});
        return 1;
    }
}
