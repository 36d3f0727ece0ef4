/*
 * Checks how a platform row is chosen from three kinds of key: the host's processor and system
 * names, a release target triple, and a catalog's optional "target" entry. Unknown keys must raise
 * ValueError, and where the text is compared it has to name the refused value.
 */
#include "foundation/platform.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"

namespace vornak {
namespace {

TEST(HostPlatform, ChoosesTheRowOfTheHost) {
    EXPECT_EQ(host_platform("AMD64", "Windows"), WINDOWS);
    EXPECT_EQ(host_platform("x86_64", "linux"), LINUX);
    EXPECT_EQ(host_platform("X86_64", "Linux"), LINUX);
    // Without arguments the running machine is asked, so this line holds only on x86-64 Linux.
    EXPECT_EQ(host_platform(), LINUX);  // the machine these tests run on
}

TEST(HostPlatform, RefusesOtherProcessorsAndSystems) {
    const struct {
        const char* machine;
        const char* system;
        const char* message;
    } cases[] = {
        {"arm64", "Windows", "This release requires an x86-64 host, not arm64"},
        {"AARCH64", "Linux", "This release requires an x86-64 host, not aarch64"},
        {"x86_64", "Darwin", "Unsupported release platform: darwin"},
    };
    for (const auto& c : cases) {
        try {
            host_platform(c.machine, c.system);
            // ADD_FAILURE lets the remaining rows run, where FAIL would leave the test.
            ADD_FAILURE() << c.machine << " " << c.system << " was accepted";
        } catch (const ValueError& error) {
            // Names are shown in lower case: "AARCH64" is reported as aarch64.
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST(ForTarget, FindsExactTriplesOnly) {
    EXPECT_EQ(for_target("x86_64-pc-windows-msvc"), WINDOWS);
    EXPECT_EQ(for_target("x86_64-unknown-linux-gnu").runtime, "Velmora");
    try {
        for_target("aarch64-pc-windows-msvc");
        FAIL() << "an unsupported target was accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Unsupported release target: aarch64-pc-windows-msvc");
    }
}

TEST(CatalogPlatform, DefaultsToWindows) {
    EXPECT_EQ(catalog_platform(json::object()), WINDOWS);
    EXPECT_EQ(catalog_platform(json{{"target", "x86_64-unknown-linux-gnu"}}), LINUX);
    // Only an absent target means Windows; an unknown one is refused.
    EXPECT_THROW(catalog_platform(json{{"target", "riscv64"}}), ValueError);
    EXPECT_TRUE(is_windows(WINDOWS));
    EXPECT_FALSE(is_windows(LINUX));
}

}  // namespace
}  // namespace vornak
