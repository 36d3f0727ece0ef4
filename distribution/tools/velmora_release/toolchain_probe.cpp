// The compile/link/execute probe: a complete program built against the JSON
// headers alone. It exits with 0 when the compiled code behaves.
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

int main() {
    const nlohmann::json document = nlohmann::json::parse(R"({"probe":[1,2,3],"text":"velmora"})");
    int sum = 0;
    for (const auto& value : document.at("probe")) {
        sum += value.get<int>();
    }
    const std::string round_trip = document.dump();
    return sum == 6 && document.at("text") == "velmora" && nlohmann::json::parse(round_trip) == document
               ? EXIT_SUCCESS
               : EXIT_FAILURE;
}
