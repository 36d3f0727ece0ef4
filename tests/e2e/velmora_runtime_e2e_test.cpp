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

TEST_F(VelmoraRuntime, LoadsOnlyPluginsWithTheTitleQueries) {
    const ProcessResult title = run({"--verify-title-plugin", VORNAK_TEST_TITLE_PLUGIN});
    ASSERT_EQ(title.exit_status, 0) << title.err;
    EXPECT_EQ(parse_json(title.out)["private_title_loaded"], true);

    const ProcessResult foreign = run({"--verify-title-plugin", VORNAK_TEST_FOREIGN_PLUGIN});
    ASSERT_EQ(foreign.exit_status, 0) << foreign.err;
    EXPECT_EQ(parse_json(foreign.out)["private_title_loaded"], false);

    const ProcessResult missing = run({"--verify-title-plugin", "/nonexistent/plugin.so"});
    EXPECT_EQ(parse_json(missing.out)["private_title_loaded"], false);
}

TEST_F(VelmoraRuntime, RefusesUnknownModes) {
    EXPECT_EQ(run({}).exit_status, 2);
    EXPECT_EQ(run({"--launch"}).exit_status, 2);
}

}  // namespace
}  // namespace vornak
