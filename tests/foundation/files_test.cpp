/*
 * Tests the path from an untrusted relative name to a file on disk: names are normalised or
 * refused, files are written by way of a temporary and a rename, and recorded files are checked
 * for links, size and digest. The write tests list the directory afterwards, so a leftover
 * temporary fails them as surely as wrong contents. The refusal tests compare whole messages,
 * which makes the wording part of the contract. Each test works in its own temporary directories
 * and shares nothing with the others.
 */
#include "foundation/files.h"

#include <chrono>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/digest.h"
#include "foundation/errors.h"
#include "support/refusal.h"
#include "support/temporary_directory.h"

namespace vornak {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::refusal;
using testing::TemporaryDirectory;
using testing::write_file;

TEST(NormalizeRelativePath, AcceptsAndNormalises) {
    // A backslash counts as a separator, empty and single-dot components vanish, and a path with
    // nothing left becomes a single dot. Two dots inside a name, as in a..b, are ordinary
    // characters and not a step to the parent.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b", "a/b"},    {"a\\b", "a/b"},  {"a//b", "a/b"}, {"a/./b", "a/b"},
        {"a/", "a"},       {".", "."},       {"./.", "."},    {"./a", "a"},
        {"a..b/c", "a..b/c"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(normalize_relative_path(given), expected) << given;
    }
}

TEST(NormalizeRelativePath, RefusesUnsafePathsQuotingThem) {
    // A leading backslash is refused just like a leading slash, and a parent step is refused even
    // where it would stay inside, as in a/../b. The message quotes the text as given, before
    // normalising, with backslashes doubled and control characters escaped.
    const std::pair<const char*, const char*> cases[] = {
        {"", "unsafe relative path: ''"},
        {"/a", "unsafe relative path: '/a'"},
        {"C:/a", "unsafe relative path: 'C:/a'"},
        {"a:b", "unsafe relative path: 'a:b'"},
        {"..", "unsafe relative path: '..'"},
        {"a/../b", "unsafe relative path: 'a/../b'"},
        {"a\\..\\b", "unsafe relative path: 'a\\\\..\\\\b'"},
        {"\\a", "unsafe relative path: '\\\\a'"},
        {"/a\tb\n", "unsafe relative path: '/a\\tb\\n'"},
        {"../\x01", "unsafe relative path: '../\\x01'"},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(refusal([&] { normalize_relative_path(given); }), expected) << given;
    }
}

// Sorted because directory iteration has no specified order, and the callers compare against fixed
// lists.
std::vector<std::string> names_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(AtomicWrite, PublishesOwnerOnlyFileAndLeavesNoTemporary) {
    TemporaryDirectory directory;
    const fs::path target = directory / "deep" / "er" / "state.json";
    // The parent folders do not exist yet, so the write has to create them. The keys come out
    // sorted although b is given first, and the two bytes C3 A9 come out as one ASCII escape.
    atomic_write_json(target, json{{"b", 1}, {"a", "\xC3\xA9"}});
    EXPECT_EQ(read_file(target), "{\n  \"a\": \"\\u00e9\",\n  \"b\": 1\n}\n");
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits, leaving only permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    atomic_write_bytes(target, "replaced");
    EXPECT_EQ(read_file(target), "replaced");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

TEST(AtomicWrite, IfChangedLeavesAFileWithTheSameTextUntouched) {
    TemporaryDirectory directory;
    const fs::path target = directory / "state.json";
    const json value{{"b", 1}, {"a", "x"}};
    EXPECT_TRUE(atomic_write_json_if_changed(target, value));
    EXPECT_EQ(read_file(target), "{\n  \"a\": \"x\",\n  \"b\": 1\n}\n");
    const fs::file_time_type written = fs::last_write_time(target);
    // Moving the time back an hour makes a rewrite visible even where file times are too coarse to
    // separate two quick writes.
    fs::last_write_time(target, written - std::chrono::hours(1));
    EXPECT_FALSE(atomic_write_json_if_changed(target, value));
    EXPECT_EQ(fs::last_write_time(target), written - std::chrono::hours(1));

    // Other text of the same length, other values and a link are replaced.
    write_file(target, "{\n  \"a\": \"y\",\n  \"b\": 1\n}\n");
    // The text on disk now differs in one letter, y for x, at equal length, so comparing sizes
    // alone would wrongly skip this write.
    EXPECT_TRUE(atomic_write_json_if_changed(target, value));
    EXPECT_EQ(read_file(target), "{\n  \"a\": \"x\",\n  \"b\": 1\n}\n");
    EXPECT_TRUE(atomic_write_json_if_changed(target, json{{"a", "x"}}));
    EXPECT_EQ(read_file(target), "{\n  \"a\": \"x\"\n}\n");
    const fs::path link = directory / "link.json";
    fs::create_symlink(target, link);
    // The link leads to a file that already holds this very text, yet the call reports a write:
    // the link itself is replaced by a regular file, and state.json stays beside it.
    EXPECT_TRUE(atomic_write_json_if_changed(link, json{{"a", "x"}}));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(names_in(directory.path()), (std::vector<std::string>{"link.json", "state.json"}));
}

TEST(AtomicWrite, InterruptedWriteKeepsPreviousContents) {
    TemporaryDirectory directory;
    const fs::path target = directory / "file.bin";
    write_file(target, "old contents");
    try {
        // The exception leaves this scope before the new contents are published, so the destructor
        // must discard the temporary and leave the target alone.
        AtomicFile file(target);
        // rfind with position 0 can only match at the start, which makes this a prefix test: a
        // leading dot, then the target's name.
        EXPECT_EQ(file.temporary_path().filename().string().rfind(".file.bin.", 0), 0u);
        EXPECT_EQ(file.temporary_path().extension(), ".tmp");
        file.write("half of the new");
        throw std::runtime_error("interrupted");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(read_file(target), "old contents");
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"file.bin"});
}

TEST(AtomicWrite, FailedRenameRemovesTemporary) {
    TemporaryDirectory directory;
    const fs::path target = directory / "occupied";
    write_file(target / "inside", "x");  // a non-empty directory cannot be replaced
    EXPECT_THROW(atomic_write_bytes(target, "new"), fs::filesystem_error);
    // The temporary was already written when the rename failed, so the error path has to remove it
    // as well.
    EXPECT_EQ(names_in(directory.path()), std::vector<std::string>{"occupied"});
    EXPECT_EQ(read_file(target / "inside"), "x");
}

// Fixture with one small file below the root and an identical one in a second directory outside
// it; the tests vary the record that describes the file or the links leading to it.
class CheckedFile : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root / "plugins" / "title.so", "plugin bytes");
        // The same bytes as inside the root, so size and digest would match through a link and
        // only the link check can refuse it.
        write_file(outside / "title.so", "plugin bytes");
    }
    // A record that is correct for either copy: "plugin bytes" is 12 bytes long.
    json record(const std::string& path) const {
        return {{"path", path}, {"bytes", 12}, {"sha256", sha256_bytes("plugin bytes")}};
    }
    std::string refusal_of(const json& given) const {
        return refusal([&] { checked_file(root.path(), given); });
    }

    TemporaryDirectory root;
    TemporaryDirectory outside;
};

TEST_F(CheckedFile, GivesThePathOfAnIntactFile) {
    EXPECT_EQ(checked_file(root.path(), record("plugins\\title.so")), root / "plugins" / "title.so");
    EXPECT_EQ(checked_file(root.path(), record("./plugins//title.so")), root / "plugins" / "title.so");
}

TEST_F(CheckedFile, RefusesLinksAnywhereBelowTheRoot) {
    fs::create_directory_symlink(root / "plugins", root / "inner-link");
    fs::create_symlink(root / "plugins" / "title.so", root / "plugins" / "file-link.so");
    fs::create_directory_symlink(outside.path(), root / "outer-link");
    // This link stays inside the root and is refused all the same: the rule forbids links as such,
    // not only those that lead outside.
    EXPECT_EQ(refusal_of(record("inner-link/title.so")), "Linked precompiled artifact is forbidden: inner-link/title.so");
    EXPECT_EQ(refusal_of(record("plugins/file-link.so")),
              "Linked precompiled artifact is forbidden: plugins/file-link.so");
    EXPECT_EQ(refusal_of(record("outer-link/title.so")), "Linked precompiled artifact is forbidden: outer-link/title.so");
}

TEST_F(CheckedFile, RefusesMissingAndDamagedFiles) {
    json upper = record("plugins/title.so");
    upper["sha256"] = sha256_bytes("plugin bytes");
    // The digest keeps its value but changes to upper case, and the record is then refused, so the
    // comparison is case-sensitive. The cast to unsigned char is required because toupper is
    // undefined for negative values.
    for (char& c : upper["sha256"].get_ref<std::string&>()) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    json no_bytes = record("plugins/title.so");
    no_bytes.erase("bytes");
    json boolean_bytes = record("plugins/title.so");
    boolean_bytes["bytes"] = true;
    json wrong_size = record("plugins/title.so");
    wrong_size["bytes"] = 13;
    json wrong_digest = record("plugins/title.so");
    wrong_digest["sha256"] = sha256_bytes("other");
    json no_path = record("x");
    no_path.erase("path");

    const std::string damaged = "Precompiled artifact failed integrity validation: plugins/title.so";
    // A directory counts as missing, since only a file can match a record. A record without a path
    // is treated like an empty path and fails before the disk matters, while a wrong or absent
    // size and a wrong digest share one message.
    const std::pair<json, std::string> cases[] = {
        {record("plugins/absent.so"), "Precompiled artifact is missing: plugins/absent.so"},
        {record("plugins"), "Precompiled artifact is missing: plugins"},
        {record("../outside.so"), "unsafe relative path: '../outside.so'"},
        {no_path, "unsafe relative path: ''"},
        {upper, damaged},
        {no_bytes, damaged},
        {boolean_bytes, damaged},
        {wrong_size, damaged},
        {wrong_digest, damaged},
    };
    for (const auto& [given, expected] : cases) {
        EXPECT_EQ(refusal_of(given), expected) << given.dump();
    }
}

}  // namespace
}  // namespace vornak
