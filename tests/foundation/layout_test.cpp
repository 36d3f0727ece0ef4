/*
 * Covers where the program finds its data, where it activates, and how paths are stored so that an
 * installation can be moved. The operating system, the environment and the build directories are
 * passed in as arguments, so Windows and Flatpak cases run on any host. Stored references depend
 * on the installation root: a path is written relative when both it and the place that refers to
 * it lie inside, and absolute otherwise. The later tests turn stored text back into paths to show
 * that both directions agree.
 */
#include "foundation/layout.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/installation_context.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

TEST(LocateRoots, PackagedBuildUsesItsDataFolder) {
    TemporaryDirectory package;
    write_file(package / "VelmoraVornak", "");
    // The distribution folder beside the executable settles the choice; the source and build trees
    // passed below are then ignored.
    fs::create_directory(package / "distribution");
    TemporaryDirectory tree;
    TemporaryDirectory build;
    const Roots roots = locate_roots(package / "VelmoraVornak", tree.path(), build.path());
    EXPECT_EQ(roots.distribution, package / "distribution");
    EXPECT_EQ(roots.installation, package.path());
}

TEST(LocateRoots, OnlyProgramsOfTheBuildTreeFallBackToTheSourceTree) {
    TemporaryDirectory build;
    TemporaryDirectory tree;
    // No file is created at this path: it is enough that it lies below the build directory.
    const Roots roots = locate_roots(build / "tests" / "vornak_tests", tree.path(), build.path());
    EXPECT_EQ(roots.distribution, tree / "distribution");
    EXPECT_EQ(roots.installation, tree / "distribution");

    // A copied executable must not read, or write into, the build machine's
    // source tree.
    TemporaryDirectory elsewhere;
    write_file(elsewhere / "VelmoraVornak", "");
    // Without a folder beside it and outside the build tree there is no fallback, so the call
    // fails and names the exact folder it expected.
    EXPECT_EQ(refusal([&] { locate_roots(elsewhere / "VelmoraVornak", tree.path(), build.path()); }),
              "Vornak's data folder is missing: " + (elsewhere / "distribution").string() +
                  " must lie beside the executable; copy the whole package, not the executable alone");
}

TEST(ForPackage, PlainLayoutOutsideOurSandbox) {
    TemporaryDirectory package;
    // A foreign identifier means the sandbox rules do not apply, so even a relative XDG_DATA_HOME
    // does no harm here; under our own identifier it is refused.
    const Environment other_app{{"FLATPAK_ID", "org.example.Other"}, {"XDG_DATA_HOME", "relative"}};
    for (const char* system : {"linux", "windows"}) {
        const HostLayout layout = for_package(package.path(), other_app, system);
        EXPECT_EQ(layout.package, package.path());
        EXPECT_EQ(layout.activation, package.path());
        EXPECT_FALSE(layout.use_file_portal);
        EXPECT_EQ(layout.data(), package / "data");
    }
    // On Windows even our own identifier means nothing.
    const Environment ours{{"FLATPAK_ID", flatpak_application_id()}};
    EXPECT_FALSE(for_package(package.path(), ours, "windows").use_file_portal);
}

TEST(ForPackage, SandboxActivatesUnderTheDataHome) {
    TemporaryDirectory package;
    TemporaryDirectory data_home;
    const std::string id = flatpak_application_id();
    // Inside the sandbox the package is read-only, so activation moves to a Velmora folder below
    // the data home and files are reached through the portal.
    const HostLayout layout =
        for_package(package.path(), Environment{{"FLATPAK_ID", id}, {"XDG_DATA_HOME", data_home.path().string()}},
                    "linux");
    EXPECT_EQ(layout.activation, data_home / "Velmora");
    EXPECT_TRUE(layout.use_file_portal);

    // An absent, an empty and a relative data home all give this one message, because none of them
    // names a fixed place.
    const std::string no_home = "Flatpak did not provide an absolute XDG_DATA_HOME";
    EXPECT_EQ(refusal([&] { for_package(package.path(), Environment{{"FLATPAK_ID", id}}, "linux"); }), no_home);
    EXPECT_EQ(refusal([&] {
                  for_package(package.path(), Environment{{"FLATPAK_ID", id}, {"XDG_DATA_HOME", ""}}, "linux");
              }),
              no_home);
    EXPECT_EQ(refusal([&] {
                  for_package(package.path(), Environment{{"FLATPAK_ID", id}, {"XDG_DATA_HOME", "share"}}, "linux");
              }),
              no_home);
    // This data home is absolute but lies inside the package, so activation would land in the
    // read-only tree; it has a message of its own.
    EXPECT_EQ(refusal([&] {
                  for_package(package.path(),
                              Environment{{"FLATPAK_ID", id}, {"XDG_DATA_HOME", (package / "share").string()}},
                              "linux");
              }),
              "Flatpak activation must be outside the read-only package");
}

TEST(InstallationContext, StoresReferencesRelativeInsideTheRoot) {
    const InstallationContext context{"/i"};
    // The second argument is taken as a directory: three steps up from /i/data/titles/r/k pass k,
    // r and titles and arrive at /i/data, from where sources/code.bin follows.
    EXPECT_EQ(context.reference("/i/data/sources/code.bin", "/i/data/titles/r/k"), "../../../sources/code.bin");
    EXPECT_EQ(context.scope("/i/data/sources/code.bin", fs::path("/i/data/titles/r/k")), "relative");
    // The file is inside the root but the base is not, so a relative text would break once the
    // installation moved; the absolute path is stored.
    EXPECT_EQ(context.reference("/i/data/sources/code.bin", "/elsewhere/k"), "/i/data/sources/code.bin");
    EXPECT_EQ(context.scope("/i/data/sources/code.bin", fs::path("/elsewhere/k")), "external");
    EXPECT_EQ(context.scope("/i"), "relative");
    EXPECT_EQ(context.scope("/ix/file"), "external");  // whole components only
    EXPECT_EQ(context.scope("/elsewhere/file"), "external");
}

TEST(InstallationContext, ReferencesFollowLinksBeforeDeciding) {
    TemporaryDirectory root;
    TemporaryDirectory outside;
    write_file(outside / "code.bin", "x");
    // By its text the path lies inside the root, but its real location does not. The reference
    // therefore comes out as the resolved absolute path, without the name of the link.
    fs::create_directory_symlink(outside.path(), root / "linked");
    const InstallationContext context{root.path()};
    EXPECT_EQ(context.scope(root / "linked" / "code.bin"), "external");
    EXPECT_EQ(context.reference(root / "linked" / "code.bin", root.path()), (outside / "code.bin").string());
}

TEST(InstallationContext, ProfileArgumentsRoundTrip) {
    TemporaryDirectory root;
    write_file(root / "data" / "savedata" / "x", "");
    const fs::path profile = root / "Velmora.launch.json";
    const InstallationContext context{root.path()};

    // The folder is written relative to the profile's own directory through a placeholder, and
    // expanding it with the same profile must give the starting path back.
    const std::string inside = context.profile_argument(root / "data" / "savedata", profile);
    EXPECT_EQ(inside, "${profile_dir}/data/savedata");
    EXPECT_EQ(expand_profile_argument(inside, profile), (root / "data" / "savedata").generic_string());

    EXPECT_EQ(context.profile_argument("/elsewhere/save", profile), "/elsewhere/save");
    // Both occurrences are replaced, including the one in the middle of the text, and the
    // characters around them stay as they are.
    EXPECT_EQ(expand_profile_argument("a=${profile_dir};b=${profile_dir}", profile),
              "a=" + root.path().generic_string() + ";b=" + root.path().generic_string());
}

TEST(ResolveReference, JoinsRelativeTextsToTheBase) {
    EXPECT_EQ(resolve_reference("/abs/file", "/base"), fs::path("/abs/file"));
    // The parent step is folded away together with titles, so the result has no dots left and can
    // be compared as plain text.
    EXPECT_EQ(resolve_reference("../sources/code.bin", "/i/data/titles"), fs::path("/i/data/sources/code.bin"));
    EXPECT_EQ(resolve_reference("code.bin", "/i"), fs::path("/i/code.bin"));
}

}  // namespace
}  // namespace vornak
