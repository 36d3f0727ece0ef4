// The compile/link/execute probe: a complete program built against the JSON
// headers alone, kept small so that it compiles in a few seconds. It exits
// with 0 when the compiled code behaves.
#include <cstdlib>

#include <nlohmann/json.hpp>

int main() {
    const nlohmann::json document = {{"probe", {1, 2, 3}}, {"text", "velmora"}};
    int sum = 0;
    for (const auto& value : document.at("probe")) {
        sum += value.get<int>();
    }
    return sum == 6 && document.at("text").get_ref<const std::string&>() == "velmora" ? EXIT_SUCCESS : EXIT_FAILURE;
}
