#include "install/game_runtime.h"

#include <gtest/gtest.h>

#include "desktop/game_language.h"
#include "foundation/digest.h"
#include "foundation/errors.h"
#include "install/runtime_contract.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak::install {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

// The misbehaving runtime copied into a package of its own as Velmora.
class RuntimeQuery : public ::testing::Test {
protected:
    // The executable is copied once per test, while the instruction file is rewritten on each
    // call, so one test can step through several behaviours with the same binary.
    void behave(const std::string& behaviour) {
        if (!fs::exists(runtime)) {
            fs::copy_file(MISBEHAVING_RUNTIME, runtime);
        }
        write_file(package / "behaviour", behaviour);
    }

    // Must stay declared before runtime, whose initializer uses it.
    TemporaryDirectory package;
    fs::path runtime = package / "Velmora";
};

TEST_F(RuntimeQuery, AcceptsThePlayableRuntimeAndItsPluginCheck) {
    behave("playable");
    const ProductReceipt receipt = query_product(runtime);
    EXPECT_EQ(receipt.runtime_sha256, sha256_file(runtime));
    EXPECT_EQ(receipt.product["runtime"], "kelvo_native_game");

    write_file(package / "plugin.so", "plugin");
    EXPECT_EQ(query_product(runtime, package / "plugin.so").product["private_title_loaded"], true);
}

TEST_F(RuntimeQuery, ReportsEachWayAQueryFails) {
    // Failures whose remaining text is not pinned down are matched by this prefix.
    const std::string cannot = "Cannot query the playable runtime: ";
    const struct {
        // The first case writes 2500 x's and a 27-character ending to the error output. Only the
        // last 2000 characters are kept, hence 1973 x's and the ending. The second writes nothing
        // there, so the message falls back to standard output.
        const char* behaviour;
        bool with_plugin;
        std::string message;
    } cases[] = {
        {"fails-after-printing", false,
         "Runtime preflight failed (3): " + std::string(2000 - 27, 'x') + "the end of the error output"},
        {"fails-quietly-on-stderr", false, "Runtime preflight failed (1): standard output tail"},
        {"a-list", false, "Runtime product information is not an object"},
        {"plugin-not-loaded", true, "The selected private title failed its native ABI preflight"},
        {"languages", false, "This is not the playable Velmora ABI-v2 runtime"},
    };
    write_file(package / "plugin.so", "plugin");
    for (const auto& c : cases) {
        behave(c.behaviour);
        EXPECT_EQ(refusal([&] {
                      query_product(runtime, c.with_plugin ? std::optional<fs::path>(package / "plugin.so")
                                                           : std::nullopt);
                  }),
                  c.message)
            << c.behaviour;
    }
    // Calling rfind with position 0 can match only at the start, so these are prefix checks.
    behave("not-json");
    EXPECT_EQ(refusal([&] { query_product(runtime); }).rfind(cannot, 0), 0u);
    behave("playable");
    EXPECT_EQ(refusal([&] { query_product(runtime, package / "absent.so"); }).rfind(cannot, 0), 0u);
    // A missing executable surfaces as a filesystem error and not as a refusal with the prefix
    // above.
    EXPECT_THROW(query_product(package / "absent-runtime"), fs::filesystem_error);
}

TEST_F(RuntimeQuery, ARuntimePastItsTimeOutIsKilled) {
    behave("sleeps");
    const auto started = std::chrono::steady_clock::now();
    const std::string message = refusal([&] { query_product(runtime); });
    EXPECT_EQ(message.rfind("Cannot query the playable runtime: ", 0), 0u) << message;
    EXPECT_NE(message.find("timed out after 15"), std::string::npos) << message;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST_F(RuntimeQuery, LanguageDiscoveryValidatesWhatTheRuntimeSays) {
    behave("languages");
    EXPECT_EQ(desktop::discover(runtime, package / "romfs.bin")["selected"], "en");
    behave("duplicate-languages");
    EXPECT_EQ(refusal([&] { desktop::discover(runtime, package / "romfs.bin"); }), "Invalid game language entry");
    behave("fails-after-printing");
    EXPECT_EQ(refusal([&] { desktop::discover(runtime, package / "romfs.bin"); }),
              "Cannot inspect ROM languages: " + std::string(2000 - 27, 'x') + "the end of the error output");
}

TEST(OutputTail, KeepsWholeCharacters) {
    EXPECT_EQ(output_tail("short"), "short");
    const auto accented = [](int count) {
        std::string text;
        for (int i = 0; i < count; ++i) {
            text += "\xC3\xA9";  // é, two bytes
        }
        return text;
    };
    // The last 2000 characters, never half of one.
    EXPECT_EQ(output_tail(accented(2100)), accented(2000));
    // The input has 2001 characters in 4000 bytes, so exactly one character, the leading a, is
    // dropped.
    EXPECT_EQ(output_tail("ab" + accented(1999)), "b" + accented(1999));
}

}  // namespace
}  // namespace vornak::install
