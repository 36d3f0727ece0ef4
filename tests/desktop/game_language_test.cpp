/*
 * Checks the JSON document that lists a game's languages and the one selected, from its discovery
 * to its storage. A document is asked of the game's runtime by discover, checked by validate,
 * stored under a data directory by install, and changed there by select. The tests share a builder
 * for well-formed documents and damage them one detail at a time. Stored files are read back after
 * both successes and failures, since a refused operation must leave the disk as it was.
 */
#include "desktop/game_language.h"

#include <gtest/gtest.h>

#include "foundation/paths.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::desktop {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// Builds a document from code and system number pairs, deriving labels such as "en label". The
// selection is not checked against the entries, and the "extra" key stands for content that
// validation must carry through.
json languages(const std::string& selected, std::vector<std::pair<std::string, int>> entries) {
    json available = json::array();
    for (const auto& [code, system_id] : entries) {
        available.push_back({{"code", code}, {"label", code + " label"}, {"system_id", system_id}});
    }
    return {{"format", GAME_LANGUAGE_FORMAT}, {"available", available}, {"selected", selected}, {"extra", 1}};
}

TEST(GameLanguageDocument, ValidationRules) {
    // Starts from a valid document with en as 1 and fr as 2, and applies one change to it. A
    // refusal can then be put down to that change alone.
    const auto changed = [](const std::function<void(json&)>& change) {
        json document = languages("en", {{"en", 1}, {"fr", 2}});
        change(document);
        return document;
    };
    // Accepted documents come back unchanged, further keys included; two
    // entries may share a label.
    const json accepted[] = {
        changed([](json&) {}),
        changed([](json& d) { d["available"][1]["label"] = d["available"][0]["label"]; }),
        changed([](json& d) { d["available"][1]["system_id"] = 11; }),
    };
    for (const json& document : accepted) {
        EXPECT_EQ(validate(document), document);
    }
    EXPECT_EQ(validate(accepted[0])["extra"], 1);

    const std::string entry = "Invalid game language entry";
    // Together with the accepted documents these rows fix the range of system numbers: 11 passes,
    // while 12 and -1 are refused. The value true is refused as well, although it could convert to
    // 1. A missing selection and one that names no entry share a message.
    const std::pair<json, std::string> cases[] = {
        {json::array(), "Invalid game language document"},
        {changed([](json& d) { d["format"] = "velmora_game_language_v2"; }), "Invalid game language information"},
        {changed([](json& d) { d["available"] = json::array(); }), "Invalid game language information"},
        {changed([](json& d) { d["available"] = json::object(); }), "Invalid game language information"},
        {changed([](json& d) { d["available"][1]["code"] = "en"; }), entry},
        {changed([](json& d) { d["available"][1]["system_id"] = 12; }), entry},
        {changed([](json& d) { d["available"][1]["system_id"] = -1; }), entry},
        {changed([](json& d) { d["available"][1]["system_id"] = true; }), entry},
        {changed([](json& d) { d["available"][1]["label"] = ""; }), entry},
        {changed([](json& d) { d["available"][1]["code"] = 3; }), entry},
        {changed([](json& d) { d["available"][1] = "fr"; }), entry},
        {changed([](json& d) { d["selected"] = "de"; }), "Selected game language is unavailable"},
        {changed([](json& d) { d.erase("selected"); }), "Selected game language is unavailable"},
    };
    for (const auto& [document, message] : cases) {
        EXPECT_EQ(refusal([&] { validate(document); }), message) << document.dump();
    }
}

TEST(GameLanguageDocument, InstallKeepsAnEarlierChoiceThatStillApplies) {
    TemporaryDirectory data;
    install(data.path(), languages("en", {{"en", 1}, {"fr", 2}}));
    // The first install into an empty directory stores the whole document, "extra" included.
    EXPECT_EQ(load_json_object(config_path(data.path())), languages("en", {{"en", 1}, {"fr", 2}}));

    select(data.path(), "fr");
    // The new document selects "en", but the stored choice "fr" is still among its entries and
    // therefore wins.
    install(data.path(), languages("en", {{"en", 1}, {"fr", 2}, {"de", 3}}));
    EXPECT_EQ(load_json_object(config_path(data.path()))["selected"], "fr");

    // Now the stored "fr" is no longer offered, so the document's own selection "it" takes effect.
    install(data.path(), languages("it", {{"it", 4}, {"de", 3}}));
    EXPECT_EQ(load_json_object(config_path(data.path()))["selected"], "it");
}

TEST(GameLanguageDocument, FailuresWriteNothing) {
    TemporaryDirectory data;
    // With nothing installed the choice fails on the missing file, and the next check makes sure
    // that no file was created on the way.
    EXPECT_THROW(select(data.path(), "en"), fs::filesystem_error);
    EXPECT_FALSE(fs::exists(config_path(data.path())));

    install(data.path(), languages("en", {{"en", 1}}));
    // The raw text is kept rather than the parsed document, so even a rewrite with the same
    // content but another layout would show.
    const std::string stored = read_file(config_path(data.path()));
    EXPECT_EQ(refusal([&] { select(data.path(), "fr"); }), "Selected game language is unavailable");
    EXPECT_EQ(read_file(config_path(data.path())), stored);

    // The stored document has an empty list and no selection. Installing has to read it for the
    // earlier choice, so it is refused although the new document is valid, and the damaged file
    // stays byte for byte.
    write_file(config_path(data.path()), R"({"format": "velmora_game_language_v1", "available": []})");
    EXPECT_EQ(refusal([&] { install(data.path(), languages("en", {{"en", 1}})); }),
              "Invalid game language information");
    EXPECT_EQ(read_file(config_path(data.path())), R"({"format": "velmora_game_language_v1", "available": []})");
}

TEST(GameLanguageDiscovery, TheRuntimeGetsAbsolutePathsAndItsDocumentIsValidated) {
    // A runtime that names the image it was given as the label of its only
    // language, and fails when it cannot see that image from its own
    // directory, where it runs.
    TemporaryDirectory package;
    const fs::path runtime = package / "runtime" / "Velmora";
    // The script prints its second argument as the label, so the returned document reveals which
    // path the runtime was given. If that file is not visible it writes a message to standard
    // error and ends with 1.
    write_file(runtime, "#!/bin/sh\n"
                        "[ \"$1\" = --game-language-info ] && [ -f \"$2\" ] || { echo \"cannot read $2\" >&2; exit 1; }\n"
                        "printf '{\"format\": \"velmora_game_language_v1\", \"selected\": \"en\", \"available\": "
                        "[{\"code\": \"en\", \"label\": \"%s\", \"system_id\": 1}]}' \"$2\"\n");
    // The script is started as a program, which needs the execute permission that a newly written
    // file lacks.
    fs::permissions(runtime, fs::perms::owner_all);
    write_file(package / "image" / "romfs.bin", "romfs");

    // Both paths are relative to the test's working directory. Passed on unchanged, the image path
    // would not lead to the file from the runtime's directory, and the script would fail.
    const json document =
        discover(fs::relative(runtime), fs::relative(package / "image" / "romfs.bin"));
    EXPECT_EQ(document, json({{"format", GAME_LANGUAGE_FORMAT},
                              {"selected", "en"},
                              {"available",
                               {{{"code", "en"},
                                 {"label", (resolve_path(package.path()) / "image" / "romfs.bin").string()},
                                 {"system_id", 1}}}}}));

    // The runtime's standard error becomes the end of the message, with its closing line break
    // kept.
    EXPECT_EQ(refusal([&] { discover(runtime, package / "image" / "missing.bin"); }),
              "Cannot inspect ROM languages: cannot read " +
                  (resolve_path(package.path()) / "image" / "missing.bin").string() + "\n");
}

}  // namespace
}  // namespace vornak::desktop
