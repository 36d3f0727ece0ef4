/*
 * Gives tests a directory of their own plus helpers that write and read whole files. The
 * constructor and the helpers throw on failure, while the destructor collects errors in a code it
 * ignores.
 */
#include "support/temporary_directory.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace vornak::testing {

namespace fs = std::filesystem;

TemporaryDirectory::TemporaryDirectory() {
    // mkdtemp replaces the X characters in place, so the pattern must be a writable string and
    // afterwards holds the real name.
    std::string pattern = (fs::temp_directory_path() / "vornak-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory");
    }
    // Tests compare resolved paths, so the directory is named without links.
    path_ = fs::canonical(pattern);
}

TemporaryDirectory::~TemporaryDirectory() {
    std::error_code ignored;
    // Restore permissions a test may have taken away, then remove.
    for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        // Changing permissions follows links, so links are skipped to leave their targets alone. A
        // directory regains its permissions before the iterator steps into it.
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view bytes) {
    // A bare file name has no parent to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream stream(path, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open also shows here, because writing to a failed stream leaves it failed.
    if (!stream) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::string read_file(const fs::path& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

}  // namespace vornak::testing
