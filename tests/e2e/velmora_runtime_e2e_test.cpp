// The game runtime companion as Vornak runs it.
#include <gtest/gtest.h>

#include "install/runtime_contract.h"
#include "support/package_copy.h"

namespace vornak {
namespace {

using testing::PackageCopy;
using testing::ProcessResult;

class VelmoraRuntime : public ::testing::Test {
protected:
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
    for (const auto& c : foreign) {
        const ProcessResult result = run({"--verify-title-plugin", c.plugin});
        ASSERT_EQ(result.exit_status, 0) << result.err;
        const json product = parse_json(result.out);
        EXPECT_EQ(product["private_title_loaded"], false) << c.plugin;
        EXPECT_EQ(product["plugin_error"], c.problem);
    }
}

TEST_F(VelmoraRuntime, RefusesUnknownModes) {
    EXPECT_EQ(run({}).exit_status, 2);
    EXPECT_EQ(run({"--launch"}).exit_status, 2);
}

}  // namespace
}  // namespace vornak
