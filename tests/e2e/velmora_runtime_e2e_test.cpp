// The game runtime companion as Vornak runs it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>

#include "install/runtime_contract.h"
#include "kelvo_game_module.h"
#include "support/package_copy.h"

namespace vornak {
namespace {

using testing::PackageCopy;
using testing::ProcessResult;

// GoogleTest builds a fresh fixture for each test, so every TEST_F here works on a PackageCopy of
// its own and cannot see files another test left behind.
class VelmoraRuntime : public ::testing::Test {
protected:
    // Starts the Velmora binary of the copied package, not one from the build tree, and hands back
    // its exit status and both output streams for the test to judge.
    ProcessResult run(const std::vector<std::string>& arguments) const {
        return testing::run_process(package.root() / "Velmora", arguments);
    }
    PackageCopy package{VORNAK_PACKAGE_DIR};
};

TEST_F(VelmoraRuntime, PublishesTheProductVornakAccepts) {
    const ProcessResult result = run({"--product-info"});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const json product = parse_json(result.out);
    EXPECT_NO_THROW(install::validate_product_info(product));
    // The key belongs to plugin verification: plain --product-info leaves it out altogether rather
    // than reporting false.
    EXPECT_FALSE(product.contains("private_title_loaded"));
}

TEST_F(VelmoraRuntime, LoadsOnlyPluginsThatSpeakTheTitleAbi) {
    const ProcessResult title = run({"--verify-title-plugin", VORNAK_TEST_TITLE_PLUGIN});
    ASSERT_EQ(title.exit_status, 0) << title.err;
    EXPECT_EQ(parse_json(title.out)["private_title_loaded"], true) << title.out;

    // Exporting the two query names is not enough: the queries must answer
    // ABI 2 with a record for this runtime's guest state, and only ABI 2.
    const struct {
        const char* plugin;
        const char* problem;
    } foreign[] = {
        {VORNAK_TEST_NAMES_ONLY_PLUGIN, "the plugin answers no whole-AOT program for ABI 2"},
        {VORNAK_TEST_EVERY_VERSION_PLUGIN, "the plugin does not refuse ABI version 0"},
        {VORNAK_TEST_OTHER_LAYOUT_PLUGIN, "the plugin was built for another guest state layout (version 2)"},
        {"/nonexistent/plugin.so", "/nonexistent/plugin.so: cannot open shared object file: No such file or directory"},
    };
    // The cases fail at different depths: no program for the wanted ABI, an answer to a version
    // that must be refused, a record with another state layout, and a file the loader cannot open.
    // Each has its own message, so a plugin refused for the wrong reason fails the test.
    for (const auto& c : foreign) {
        const ProcessResult result = run({"--verify-title-plugin", c.plugin});
        // A rejected plugin still gives exit status 0. The verdict travels in the JSON, so callers
        // must read private_title_loaded and not the status.
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const json product = parse_json(result.out);
        EXPECT_EQ(product["private_title_loaded"], false) << c.plugin;
        EXPECT_EQ(product["plugin_error"], c.problem);
    }
}

TEST_F(VelmoraRuntime, RefusesUnknownModes) {
    // A missing mode and an unknown one share status 2, which sets a usage error apart from the 0
    // of a plugin that was examined and rejected.
    EXPECT_EQ(run({}).exit_status, 2);
    EXPECT_EQ(run({"--launch"}).exit_status, 2);
}

// The game module as the runtime drives it: the services the title calls,
// and a refusal naming any other.
TEST(GameModule, ServesTheTitleAndRefusesUnknownServicesWithTheirNumber) {
    void* library = dlopen((std::string(VORNAK_PACKAGE_DIR) + "/vornak/kelvo_game_module.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    const auto query = reinterpret_cast<KelvoGameModuleQuery>(dlsym(library, "kelvo_game_module_query"));
    ASSERT_NE(query, nullptr);
    // The query must return null for any version it does not implement; asking for one above the
    // current ABI shows that it compares the number.
    EXPECT_EQ(query(KELVO_GAME_MODULE_ABI + 1), nullptr);
    const KelvoGameModule& module = *query(KELVO_GAME_MODULE_ABI);

    // Guest memory of 64 bytes at guest address 0x100 holding the text.
    static std::uint8_t memory[0x140];
    // The array starts at guest address 0, so a guest address is also the index into it. The 0x100
    // bytes below the text exist in the host array but count as unmapped for the callback.
    std::memcpy(memory + 0x100, "hello\n", 6);
    // The sum is taken in 64 bits so that an address near the top of the 32-bit range cannot wrap
    // round and pass. For the text, 0x100 + 6 = 0x106 lies within 0x140; for the later call, 0x13C
    // + 8 = 0x144 does not.
    const auto readable = [](const void*, std::uint32_t address, std::uint32_t size) {
        return static_cast<int>(address >= 0x100 && std::uint64_t{address} + size <= 0x140);
    };
    const KelvoGameProcess process{memory, readable, nullptr, 0x1FF82000, 2};
    void* session = module.open(&process);
    KelvoA32State state{};
    state.r[0] = 0x100, state.r[1] = 6;
    module.svc(session, &state, 0x3D);
    EXPECT_EQ(state.r[0], 0u);
    state.r[0] = 0x13C, state.r[1] = 8;  // runs past mapped memory: refused, nothing read
    module.svc(session, &state, 0x3D);
    // The failure comes back to the guest as a result in r0, and the session goes on: exit_kind is
    // still KELVO_EXIT_NONE below.
    EXPECT_EQ(state.r[0], 0xD8E007F7u);
    EXPECT_EQ(module.read_tls(session, &state), 0x1FF82000u);
    EXPECT_EQ(state.exit_kind, KELVO_EXIT_NONE);

    // An unknown service, unlike a failed one, ends the run: the state asks for an exit and the
    // outcome keeps the service number.
    module.svc(session, &state, 0x7B);
    std::uint32_t code = 0, refused = 0;
    EXPECT_EQ(module.outcome(session, &code, &refused), KELVO_GAME_REFUSED);
    EXPECT_EQ(refused, 0x7Bu);
    EXPECT_EQ(state.exit_kind, KELVO_EXIT_REQUESTED);
    std::size_t length = 0;
    // Starts at 1 so that the 0 expected below must have been written by debug_text.
    int truncated = 1;
    const char* text = module.debug_text(session, &length, &truncated);
    // The text is copied by its length while the session is still open. Finding just the first
    // string also shows that the refused output call added nothing.
    EXPECT_EQ(std::string(text, length), "hello\n");
    EXPECT_EQ(truncated, 0);
    module.close(session);

    // The first session ended in a refusal, so the exit service gets a new session and a cleared
    // state; otherwise the old outcome and exit_kind could be mistaken for its effect.
    session = module.open(&process);
    state = KelvoA32State{};
    state.r[0] = 0xCAFE;
    module.svc(session, &state, 0x03);
    EXPECT_EQ(module.outcome(session, &code, &refused), KELVO_GAME_EXITED);
    EXPECT_EQ(code, 0xCAFEu);
    module.close(session);
}

}  // namespace
}  // namespace vornak
