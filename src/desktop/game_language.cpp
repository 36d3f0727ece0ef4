/*
 * Keeps a JSON document that lists the languages of a game and the selected one. discover()
 * obtains it from the runtime, install() merges it with an earlier choice and stores it, and
 * select() edits the stored file, so install() has to come first. validate() stands between these
 * steps: it throws on a bad document, and the other functions index into fields without further
 * tests because it has passed.
 */
#include "desktop/game_language.h"

#include <set>
#include <string>

#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/paths.h"
#include "install/game_runtime.h"

namespace vornak::desktop {

namespace fs = std::filesystem;

namespace {

bool is_system_id(const json& value) {
    // The type is tested first, since get() would turn 3.5 into 3. Both 0 and 11 are accepted.
    return is_json_integer(value) && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 11;
}

// Needs a document that has passed validate(), as the fields are read without any check.
bool offers(const json& document, const json& code) {
    for (const json& entry : document["available"]) {
        if (entry["code"] == code) {
            return true;
        }
    }
    return false;
}

}  // namespace

const json& validate(const json& document) {
    if (!document.is_object()) {
        throw ValueError("Invalid game language document");
    }
    const auto available = document.find("available");
    if (document.value("format", json()) != GAME_LANGUAGE_FORMAT || available == document.end() ||
        !available->is_array() || available->empty()) {
        throw ValueError("Invalid game language information");
    }
    std::set<std::string> codes;
    for (const json& entry : *available) {
        // Each test guards the access after it. The insertion comes last and fails for a repeated
        // code, so en, fr, en is refused at the third entry.
        const bool valid = entry.is_object() && entry.contains("code") && entry["code"].is_string() &&
                           entry.contains("label") && entry["label"].is_string() &&
                           !entry["label"].get_ref<const std::string&>().empty() && entry.contains("system_id") &&
                           is_system_id(entry["system_id"]) && codes.insert(entry["code"].get<std::string>()).second;
        if (!valid) {
            throw ValueError("Invalid game language entry");
        }
    }
    const auto selected = document.find("selected");
    if (selected == document.end() || !selected->is_string() || codes.count(selected->get<std::string>()) == 0) {
        throw ValueError("Selected game language is unavailable");
    }
    return document;
}

json discover(const fs::path& runtime, const fs::path& romfs) {
    // The runtime runs in its own directory: both paths are made absolute first.
    const CompletedProcess completed =
        install::run_runtime_query(resolve_path(expand_user(runtime)),
                                   {"--game-language-info", resolve_path(expand_user(romfs)).string()},
                                   install::LANGUAGE_QUERY_TIMEOUT_SECONDS);
    // The output is parsed only after a successful exit; otherwise the end of the error stream
    // explains the failure.
    if (completed.exit_status != 0) {
        throw ValueError("Cannot inspect ROM languages: " + install::output_tail(completed.err));
    }
    // validate() returns a reference to the temporary, which is copied into the result before the
    // temporary ends.
    return validate(parse_json(completed.out));
}

fs::path config_path(const fs::path& data_root) {
    return data_root / "config" / "game_language.json";
}

void install(const fs::path& data_root, const json& detected) {
    // A copy, so the caller's document keeps its own selection.
    json document = validate(detected);
    const fs::path path = config_path(data_root);
    if (path_exists(path)) {
        const json stored = load_json_object(path);
        // A damaged stored document throws here, before the write, and the file stays as it was.
        validate(stored);
        // With fr stored and en detected as selected, fr is kept if the new list still has it;
        // otherwise en stands.
        if (offers(document, stored["selected"])) {
            document["selected"] = stored["selected"];
        }
    }
    atomic_write_json(path, document);
}

void select(const fs::path& data_root, std::string_view code) {
    const fs::path path = config_path(data_root);
    json document = load_json_object(path);
    document["selected"] = std::string(code);
    // validate() runs before the write begins, so an unknown code throws and the stored file is
    // unchanged.
    atomic_write_json(path, validate(document));
}

}  // namespace vornak::desktop
