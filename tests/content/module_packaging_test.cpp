/*
 * Takes one title from a prepared directory through private-module packaging to a published
 * runtime, inside a temporary installation. The fixture prepares the title; the tests then call
 * package_private_module and, where they need a runtime, publish_private_runtime after it. The
 * stages meet on disk: packaging reads content.vlp, both record their outcome in
 * vornak-state.json, and publication writes a launch profile beside the game runtime. Tests edit
 * or damage those files between calls to provoke reuse or refusal, then compare results, records
 * and error messages.
 */
#include "content/module_packaging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "content/prepared_content.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "foundation/files.h"
#include "foundation/text.h"
#include "install/runtime_contract.h"
#include "support/failure_message.h"
#include "support/temporary_directory.h"
#include "support/title_files.h"

namespace vornak::content {
namespace {

namespace fs = std::filesystem;
using testing::message_of;
using testing::read_file;
using testing::TemporaryDirectory;
using testing::write_file;

// Sixty-four hex digits with the first six in upper case, so that a test can see packaging store
// the identity in lower case.
constexpr const char* TRANSLATOR = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";

// An installation holding the real game runtime and one prepared title.
class ModulePackaging : public ::testing::Test {
protected:
    // The order follows the data: the title files must exist before the recipe is derived from
    // them, and prepare_content takes the verified sources. No module is built here, so a test
    // that publishes has to package first.
    void SetUp() override {
        fs::copy_file(fs::path(VORNAK_PACKAGE_DIR) / "Velmora", installation / "Velmora");
        const testing::TitleFiles files = testing::write_title_files(data / "sources" / "demo");
        json recipe = testing::recipe_for("demo-1.0", files);
        HashCache cache(data / "cache.json", false);
        const VerifiedSources inputs = verify_sources(recipe, files.code, files.exheader, files.romfs, cache);
        directory = prepare_content(recipe, inputs, data / "titles")["directory"].get<std::string>();
        // Short text is enough for an image here; the tests below package it successfully.
        write_file(native_image, "native game module image");
    }

    // Builds a new request on each call, so a test can alter one field of its copy and keep the
    // rest valid. The closing nullopt is active_title_state, which a test sets when packaging
    // should also activate the title.
    PackagingRequest packaging() const {
        return {directory, native_image, fs::path(VORNAK_TEST_TITLE_PLUGIN), "x86_64-unknown-linux-gnu", TRANSLATOR,
                std::nullopt};
    }

    // Leaves package_root and the optional artifacts at their defaults. The plugin that
    // publication reports is not the third path itself: it has the same file name, but lies in
    // private-plugins under a directory named by its digest.
    PublicationRequest publication() const {
        return {directory, VORNAK_TEST_TITLE_PLUGIN, installation / "velmora_title_aot.so",
                installation / "Velmora.launch.json", data};
    }

    // Reads the file again on each call, so a test sees what the latest packaging or publication
    // stored.
    json state() const { return load_json_object(directory / "vornak-state.json"); }

    // Must stay ahead of data and native_image, which are initialised from it; members are
    // initialised in declaration order.
    TemporaryDirectory installation;
    fs::path data = installation / "data";
    fs::path directory;
    fs::path native_image = installation / "vornak" / "kelvo_game_module.so";
};

TEST_F(ModulePackaging, PackagesOnceThenReusesTheContainer) {
    const ordered_json first = package_private_module(packaging());
    EXPECT_EQ(first["status"], "packaged");
    const fs::path module = first["module"].get<std::string>();
    EXPECT_EQ(module.parent_path(), directory / "modules");
    // The name is 32 characters of the cache key, compared below, and a suffix of four.
    EXPECT_EQ(module.filename().string().size(), 32u + 4u);
    EXPECT_EQ(first["module_sha256"], sha256_file(module));
    EXPECT_EQ(first["title_aot_image_sha256"], sha256_file(VORNAK_TEST_TITLE_PLUGIN));

    const json record = state()["module"];
    EXPECT_EQ(record["status"], "ready");
    // The record names the container relative to the prepared directory, with a forward slash.
    EXPECT_EQ(record["container"], "modules/" + module.filename().string());
    EXPECT_EQ(record["translator_identity_sha256"], ascii_lower(TRANSLATOR));
    // JSON arrays compare in order, so the same services listed in another order would fail here.
    EXPECT_EQ(record["required_services"], json({860113224, 1094928720, 1229215041, 1398362950}));
    EXPECT_EQ(module.filename().string().substr(0, 32), record["cache_key"].get<std::string>().substr(0, 32));

    // An equal request leads to the same key, so the container from the first call is found and
    // kept.
    const ordered_json second = package_private_module(packaging());
    EXPECT_EQ(second["status"], "reused");
    EXPECT_EQ(second["module"], first["module"]);

    // Without a title image the key changes and the record says null.
    PackagingRequest native_only = packaging();
    native_only.title_aot_image.reset();
    const ordered_json third = package_private_module(native_only);
    EXPECT_NE(third["module"], first["module"]);
    // The state now describes the native-only package, while the first container still lies under
    // its own name.
    EXPECT_TRUE(state()["module"]["title_aot_image_sha256"].is_null());

    // The full request leads back to this file's name. Packaging has to notice the foreign bytes
    // and refuse, neither reporting the entry as reused nor replacing it.
    write_file(module, "damaged container");
    EXPECT_EQ(message_of<VornakError>([&] { package_private_module(packaging()); }),
              "existing private module cache entry is corrupted");
}

TEST_F(ModulePackaging, ActivatesThroughTheRecordWhenAsked) {
    PackagingRequest request = packaging();
    request.active_title_state = data / "active-title.json";
    // Before packaging, the same activation is refused, which shows that the success below depends
    // on the module record that packaging writes first.
    EXPECT_EQ(message_of<VornakError>([&] { activate_prepared_title(directory, data / "active-title.json"); }),
              "only a title with a verified private module can be active");
    const ordered_json result = package_private_module(request);
    EXPECT_EQ(result["active_title"], (data / "active-title.json").string());
    const json record = load_json_object(data / "active-title.json");
    // The record lies in the data directory and the title below it, so the title can be named
    // relatively.
    EXPECT_EQ(record["directory_scope"], "relative");
    EXPECT_EQ(record["module_sha256"], result["module_sha256"]);
}

TEST_F(ModulePackaging, RefusesBrokenRequestsAndIndexes) {
    PackagingRequest missing = packaging();
    missing.native_image = installation / "absent.so";
    EXPECT_EQ(message_of<VornakError>([&] { package_private_module(missing); }),
              "native module image is invalid: " + (installation / "absent.so").string());
    PackagingRequest bad_translator = packaging();
    bad_translator.translator_identity = "not a digest";
    // A search from position 0 that returns 0 means the message starts with this prefix; the
    // detail after it is left open.
    EXPECT_EQ(message_of<VornakError>([&] { package_private_module(bad_translator); })
                  .rfind("cannot package private game module: ", 0),
              0u);

    const json index = load_json_object(directory / "content.vlp");
    // Each entry replaces the whole region list and breaks it in one way. The number 7 stands
    // between two good regions, so checking just the first would not find it. The last three show
    // that true, 0.5 and the text "4096" are refused where integers are needed, without
    // conversion.
    const std::pair<json, const char*> regions[] = {
        {json("regions"), "content.vlp is missing module identity metadata"},
        {json::array({index["physical_memory_regions"][0], 7, index["physical_memory_regions"][1]}),
         "content.vlp physical-memory region is malformed"},
        {json::array({{{"physical_base", 0}, {"guest_base", 0}}}), "content.vlp physical-memory region is incomplete"},
        {json::array({{{"physical_base", true}, {"guest_base", 0}, {"bytes", 4096}}}),
         "physical base is not an integer"},
        {json::array({{{"physical_base", 0}, {"guest_base", 0.5}, {"bytes", 4096}}}), "guest base is not an integer"},
        {json::array({{{"physical_base", 0}, {"guest_base", 0}, {"bytes", "4096"}}}),
         "physical region size is not an integer"},
    };
    for (const auto& [given, message] : regions) {
        // Starts from the intact index each time, so one case's damage does not carry over into
        // the next.
        json changed = index;
        changed["physical_memory_regions"] = given;
        atomic_write_json(directory / "content.vlp", changed);
        EXPECT_EQ(message_of<VornakError>([&] { package_private_module(packaging()); }), message);
    }
}

TEST_F(ModulePackaging, PublishesARuntimeTheInstallationCheckAccepts) {
    package_private_module(packaging());
    // Written before publication to stand for an existing configuration: it sets one option and
    // holds a key named Unknown, and both must survive.
    write_file(data / "config" / "Velmora.json", R"({"Graphics": {"Preset": "Mine"}, "Unknown": 1})");
    const ordered_json result = publish_private_runtime(publication());
    EXPECT_EQ(result["status"], "ready");
    const fs::path plugin = result["plugin"].get<std::string>();
    // The digest in the path gives plugins of different content different directories, so a new
    // plugin does not overwrite an older one.
    EXPECT_EQ(plugin, installation / "private-plugins" / sha256_file(VORNAK_TEST_TITLE_PLUGIN) / "velmora_title_aot.so");

    // The player's configuration stays byte for byte; the defaults fill what is absent.
    EXPECT_EQ(read_file(data / "config" / "Velmora.json"), R"({"Graphics": {"Preset": "Mine"}, "Unknown": 1})");
    EXPECT_TRUE(load_json_object(data / "config" / "rerozavaz_ui.json").is_object());
    EXPECT_TRUE(fs::is_directory(data / "savedata"));

    // Everything lies inside the installation, so every path is relative to
    // the profile's directory.
    const json profile = load_json_object(installation / "Velmora.launch.json");
    // The last component is the content key, which is taken from the directory instead of being
    // spelled out.
    const std::string title = "${profile_dir}/data/titles/demo-1.0/" + directory.filename().string();
    // The array is compared in order. Its 13 option and value pairs fill indexes 0 to 25, and
    // other tests rely on these positions.
    EXPECT_EQ(profile["arguments"],
              json::array({"--title-plugin",
                           "${profile_dir}/private-plugins/" + sha256_file(VORNAK_TEST_TITLE_PLUGIN) +
                               "/velmora_title_aot.so",
                           "--a32-process-manifest", title + "/process-manifest.json",
                           "--resource-root", "${profile_dir}/resources",
                           "--renderer", "nri",
                           "--ui-profile", "rerozavaz",
                           "--config", "${profile_dir}/data/config/Velmora.json",
                           "--rerozavaz-config", "${profile_dir}/data/config/rerozavaz_ui.json",
                           "--gameplay-timing", "native30_interpolated",
                           "--presentation-rate", "60",
                           "--save-data", "${profile_dir}/data/savedata",
                           "--output", "${profile_dir}/data/runtime-state.json",
                           "--width", "1280",
                           "--height", "720"}));
    // Lists the seven options whose values are paths; options such as --renderer and --width have
    // no scope.
    EXPECT_EQ(profile["path_scopes"], (json{{"--a32-process-manifest", "relative"},
                                            {"--config", "relative"},
                                            {"--output", "relative"},
                                            {"--resource-root", "relative"},
                                            {"--rerozavaz-config", "relative"},
                                            {"--save-data", "relative"},
                                            {"--title-plugin", "relative"}}));

    const json runtime = state()["runtime"];
    EXPECT_EQ(runtime["plugin_scope"], "relative");
    // Feeds the state record that publication wrote into the installation check, which must accept
    // it and return the profile's path.
    EXPECT_EQ(install::validate_installed_runtime(installation / "Velmora", directory, data, runtime),
              installation / "Velmora.launch.json");
    // The runtime running a published title from its profile: the demo title's end-to-end test.
}

TEST_F(ModulePackaging, PublicationKeepsWhatIsAlreadyRight) {
    package_private_module(packaging());
    const ordered_json first = publish_private_runtime(publication());
    const fs::path plugin = first["plugin"].get<std::string>();
    // A new copy would be renamed over the plugin and so be a new file.
    const auto inode = [](const fs::path& path) {
        struct stat info {};
        stat(path.c_str(), &info);
        return info.st_ino;
    };
    const auto published = inode(plugin);
    // The request is equal to the first, so the plugin already in place has the right digest in
    // its path and content.
    EXPECT_EQ(publish_private_runtime(publication())["plugin"], first["plugin"]);
    EXPECT_EQ(inode(plugin), published);

    // Optional artifacts are routed after the fixed options, in order.
    write_file(installation / "textures.kvtu", "textures");
    write_file(installation / "shaders.kvps", "shaders");
    PublicationRequest request = publication();
    request.rerozavaz_textures = installation / "textures.kvtu";
    request.pica_shader_pack = installation / "shaders.kvps";
    // Unlike the texture and shader files, this directory has not been created beforehand.
    request.renderer_cache = installation / "cache";
    publish_private_runtime(request);
    const json arguments = load_json_object(installation / "Velmora.launch.json")["arguments"];
    // The fixed options end at index 25, so the first optional one starts at 26. Each takes a
    // value, which puts the next two at 28 and 30; a new fixed option would move all three.
    EXPECT_EQ(arguments[26], "--rerozavaz-texture-overrides");
    EXPECT_EQ(arguments[28], "--pica-aot-shader-pack");
    EXPECT_EQ(arguments[30], "--renderer-cache-directory");
    EXPECT_EQ(state()["runtime"]["pica_shader_pack"]["sha256"], sha256_bytes("shaders"));
}

TEST_F(ModulePackaging, PublicationRefusalsStopBeforeThePluginIsCopied) {
    package_private_module(packaging());
    // This is not valid JSON. The refusal is a ValueError, and the next check shows that it comes
    // before the plugin reaches its final path.
    write_file(data / "config" / "Velmora.json", "{broken");
    EXPECT_THROW(publish_private_runtime(publication()), ValueError);
    EXPECT_FALSE(fs::exists(installation / "private-plugins" / sha256_file(VORNAK_TEST_TITLE_PLUGIN) /
                            "velmora_title_aot.so"));
    // Without this removal the broken configuration could stop the following requests before their
    // own defects are reached.
    fs::remove(data / "config" / "Velmora.json");

    PublicationRequest textures = publication();
    textures.rerozavaz_textures = installation / "absent.kvtu";
    EXPECT_EQ(message_of<VornakError>([&] { publish_private_runtime(textures); }),
              "RerOzavaz texture pack is missing before activation");
    PublicationRequest foreign = publication();
    foreign.plugin = VORNAK_TEST_NAMES_ONLY_PLUGIN;  // both query names, no ABI 2 answer
    EXPECT_EQ(message_of<ValueError>([&] { publish_private_runtime(foreign); }),
              "The selected private title failed its native ABI preflight");
    // Covers all three refusals above: none of them may leave a launch profile.
    EXPECT_FALSE(fs::exists(installation / "Velmora.launch.json"));

    // A package outside the installation keeps its resources absolute.
    TemporaryDirectory package;
    fs::copy_file(installation / "Velmora", package / "Velmora");
    PublicationRequest elsewhere = publication();
    elsewhere.package_root = package.path();
    publish_private_runtime(elsewhere);
    const json profile = load_json_object(installation / "Velmora.launch.json");
    EXPECT_EQ(profile["path_scopes"]["--resource-root"], "external");
    // Index 5 is the value of --resource-root, the third option in the list.
    EXPECT_EQ(profile["arguments"][5], (package / "resources").string());
}

}  // namespace
}  // namespace vornak::content
