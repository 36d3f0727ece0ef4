// Feeds arbitrary bytes to the translator's data readers: the function
// inventory, the supplemental entry file, and the program and selection
// documents that the product audit walks. Refusals are fine; crashes,
// undefined behaviour and exceptions other than refusals are not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "audit_whole_aot_product.h"
#include "generate_aot.h"
#include "kelvo_pack/support_files.h"

namespace fs = std::filesystem;

namespace {

// Creates one private directory on the first call and hands the same one to all later inputs in
// this process, so their files overwrite each other instead of piling up.
const fs::path& work_directory()
{
    static const fs::path directory = [] {
        // mkdtemp replaces the trailing X characters in place, so the pattern has to be a writable
        // string, and it holds the real path afterwards.
        std::string pattern = (fs::temp_directory_path() / "kelvo-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        return fs::path(pattern);
    }();
    // Registered after directory is constructed, so at exit this handler runs before that static
    // is destroyed and can still read the path.
    static const bool cleanup_registered = [] {
        std::atexit([] {
            // The error_code overload reports failure without throwing; an exception leaving an
            // exit handler would terminate the process.
            std::error_code ignored;
            fs::remove_all(directory, ignored);
        });
        return true;
    }();
    (void)cleanup_registered;
    return directory;
}

// Truncation drops the tail of a longer earlier input, and the temporary stream closes at the end
// of the statement, so the bytes are flushed before a reader opens the file.
void write(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The first byte picks the document to fuzz and the rest becomes its content: a first byte of 5
// gives 5 % 4 = 1, the supplemental file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Without a selector byte there is nothing to choose by, and size - 1 below would wrap around.
    if (size == 0)
        return 0;
    const fs::path& dir = work_directory();
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
    case 0:
    case 1:
        // The file not being fuzzed gets a bare valid header, so a refusal comes from the fuzzed
        // one.
        write(dir / "inventory.csv", data[0] % 4 == 0 ? bytes : "entry,end,name,source\n");
        write(dir / "supplemental.csv", data[0] % 4 == 1 ? bytes : "entry,name,origin\n");
        try {
            kelvo::generate_aot::add_local_entry_intervals(dir / "inventory.csv", dir / "supplemental.csv", 0x00100000,
                                                           dir / "out.csv");
        } catch (const kelvo::InputError&) {
        }
        break;
    default: {
        // A fixed small product; the fuzzed bytes are the program or the selection.
        write(dir / "code.bin", std::string(16, '\0'));
        // The explicit length is needed because the literal starts with a zero byte, and it agrees
        // with the 24 bytes the manifest states.
        write(dir / "exheader.bin", std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10\0\x01\0\0\0", 24));
        write(dir / "manifest.json",
              "{\"format\": \"kelvo_whole_aot_product_manifest_v1\", \"product\": \"p\", \"base\": 1048576,"
              " \"entrypoint\": 1048576, \"code\": {\"bytes\": 16, \"sha256\": \"\"},"
              " \"exheader\": {\"bytes\": 24, \"sha256\": \"\"}, \"required_functions\": [1048576]}");
        const char* selection = "{\"format\": \"kelvo_whole_aot_function_selection_v1\", \"functions\": [{\"entry\": 1048576}]}";
        const char* program = "{\"format\": \"kelvo_whole_aot_program_v1\", \"base\": 1048576, \"blocks\": [], \"functions\": []}";
        write(dir / "program.json", data[0] % 4 == 2 ? bytes : std::string_view(program));
        write(dir / "selection.json", data[0] % 4 == 3 ? bytes : std::string_view(selection));
        // No try block here: bad documents have to come back as entries in audit.errors, and an
        // escaping exception counts as a crash.
        auto audit = kelvo::audit_whole_aot_product::audit_product({.product_manifest = dir / "manifest.json",
                                                                    .program = dir / "program.json",
                                                                    .code_path = dir / "code.bin",
                                                                    .exheader_path = dir / "exheader.bin",
                                                                    .selection_path = dir / "selection.json"});
        // The verdict must agree with the error list, and the summary must be an object even for a
        // malformed document; abort makes a breach visible to the fuzzer.
        if (audit.ok != audit.errors.empty() || !audit.summary.is_object())
            std::abort();
    }
    }
    return 0;
}
