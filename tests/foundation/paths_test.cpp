/*
 * Pins how paths and text are turned into something a user or a document can hold: home expansion,
 * the UTF-8 check on paths, quoting of broken text and the wording of failures. Most tests compare
 * whole messages, so a change of wording fails here too. The refusal helper turns a thrown failure
 * into its message and gives "(no failure)" when the call returns.
 */
#include "foundation/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "foundation/text.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::refusal;
using testing::TemporaryDirectory;

// Returns a copy, because a later getpwnam or getpwuid call may overwrite the entry behind the
// pointer. A missing entry gives "", which the caller asserts against.
std::string own_password_home() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(ExpandUser, ReplacesALeadingTildeOnly) {
    const Environment home{{"HOME", "/home/ana"}};
    const struct {
        const char* given;
        const char* expanded;
    } cases[] = {
        {"~", "/home/ana"},
        {"~/o", "/home/ana/o"},
        {"~/a/b", "/home/ana/a/b"},
        {"a/~", "a/~"},
        {"./~/o", "./~/o"},
        {"/abs/~", "/abs/~"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_user(c.given, home), fs::path(c.expanded)) << c.given;
    }
}

TEST(ExpandUser, WithoutHomeUsesThePasswordEntryAndNamesUnknownUsers) {
    const std::string password_home = own_password_home();
    ASSERT_NE(password_home, "");
    // Never the working directory: "~/o" used to become "o".
    EXPECT_EQ(expand_user("~/o", Environment{}), fs::path(password_home) / "o");
    // An empty HOME counts as unset and also falls back to the password entry.
    EXPECT_EQ(expand_user("~/o", Environment{{"HOME", ""}}), fs::path(password_home) / "o");

    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(expand_user("~root/x", Environment{}), fs::path(root->pw_dir) / "x");
    EXPECT_EQ(refusal([] { expand_user("~no-such-user-vornak/o", Environment{}); }),
              "Cannot expand '~no-such-user-vornak/o': no such user: 'no-such-user-vornak'");
}

TEST(RequireUtf8Path, RefusesPathsNoDocumentCouldNameAndEscapesThem) {
    TemporaryDirectory directory;
    // The byte E9 opens a three-byte sequence in UTF-8, and the "/" or end of text after it cannot
    // continue one.
    const fs::path latin1 = directory / "caf\xE9";
    fs::create_directory(latin1);
    const std::string shown = directory.path().string() + "/caf\\xe9";

    EXPECT_EQ(refusal([&] { require_utf8_path(latin1 / "code.bin"); }),
              "Path is not valid UTF-8: '" + shown + "/code.bin'");
    // A valid name that resolves through a link to an invalid one.
    fs::create_directory_symlink(latin1, directory / "link");
    // The path as written is valid; the message names the link's target, so the check has to look
    // at the resolved path.
    EXPECT_EQ(refusal([&] { require_utf8_path(directory / "link" / "code.bin"); }),
              "Path is not valid UTF-8: '" + shown + "/code.bin'");

    // Neither the directory nor the file exists here, so a missing path must pass as long as its
    // bytes are well formed.
    EXPECT_EQ(refusal([&] { require_utf8_path(directory / "caf\xC3\xA9" / "\xF0\x9F\x98\x80.bin"); }),
              "(no failure)");
    EXPECT_EQ(refusal([&] { require_utf8_path("relative/ok"); }), "(no failure)");
}

TEST(Utf8Text, WellFormedSequencesOnly) {
    const struct {
        const char* text;
        bool valid;
        const char* quoted;
    } cases[] = {
        {"plain", true, "'plain'"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", true, "'caf\xC3\xA9 \xF0\x9F\x98\x80'"},
        {"caf\xE9", false, "'caf\\xe9'"},
        {"\xC0\x80", false, "'\\xc0\\x80'"},              // overlong NUL
        {"\xED\xA0\x80", false, "'\\xed\\xa0\\x80'"},     // UTF-16 surrogate
        {"\xF4\x90\x80\x80", false, "'\\xf4\\x90\\x80\\x80'"},  // beyond U+10FFFF
        {"\xE2\x82", false, "'\\xe2\\x82'"},              // cut short
        {"a'b\\c\n", true, "'a\\'b\\\\c\\x0a'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.quoted;
        EXPECT_EQ(quoted_utf8(c.text), c.quoted);
        // Quoting turns each bad byte into four ASCII characters, as E9 into \xe9, so the result
        // must be valid even when the input is not.
        EXPECT_TRUE(is_valid_utf8(quoted_utf8(c.text))) << c.quoted;
    }
}

TEST(FailureMessage, FileFailuresShowTheOperationTheReasonAndThePaths) {
    const fs::filesystem_error one("cannot open file", "/x/r.json", std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(failure_message(one), "cannot open file: No such file or directory: /x/r.json");
    const fs::filesystem_error two("cannot replace file", "/x/.a.tmp", "/x/a",
                                   std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(failure_message(two), "cannot replace file: Permission denied: /x/.a.tmp, /x/a");
    try {
        // create_directory makes only the last component, so the missing parent fails it and
        // yields an error raised by the standard library itself.
        fs::create_directory("/nonexistent-vornak/a/b");
        FAIL() << "created a directory under a missing parent";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(failure_message(error), "cannot create directory: No such file or directory: /nonexistent-vornak/a/b");
    }
    // A failure that is not about files keeps its own text unchanged.
    EXPECT_EQ(failure_message(ValueError("unsafe relative path: '..'")), "unsafe relative path: '..'");
}

}  // namespace
}  // namespace vornak
