/*
 * Builds small title inputs in memory, writes them to disk and describes them by size and digest.
 * The byte builders depend only on their arguments, so equal fields give equal files. Contracts
 * and recipes are computed from files on disk, so those must be written first, and a later change
 * to a file no longer matches its recipe.
 */
#include "support/title_files.h"

#include "foundation/digest.h"
#include "foundation/files.h"
#include "support/temporary_directory.h"

namespace vornak::testing {

namespace fs = std::filesystem;

namespace {

// Stores the value lowest byte first; four bytes must already exist at the offset.
void put_u32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

}  // namespace

std::string exheader_bytes(const ExHeaderFields& f) {
    // The buffer has at least 0x210 bytes so that the writes up to offset 0x20F fit. The resize at
    // the end then cuts it to the requested size, which allows deliberately short headers.
    std::string bytes(std::max<std::size_t>(f.size, 0x210), '\0');
    // Names longer than 8 bytes are cut and shorter ones stay padded with zeros.
    bytes.replace(0, std::min<std::size_t>(f.name.size(), 8), f.name.substr(0, 8));
    put_u32(bytes, 0x10, f.text_address);
    put_u32(bytes, 0x14, f.text_pages);
    put_u32(bytes, 0x18, f.text_code_size);
    put_u32(bytes, 0x1C, f.stack_size);
    put_u32(bytes, 0x20, f.ro_address);
    put_u32(bytes, 0x24, f.ro_pages);
    put_u32(bytes, 0x28, f.ro_code_size);
    put_u32(bytes, 0x30, f.data_address);
    put_u32(bytes, 0x34, f.data_pages);
    put_u32(bytes, 0x38, f.data_code_size);
    put_u32(bytes, 0x3C, f.bss_size);
    bytes[0x20D] = static_cast<char>(f.memory_mode);
    bytes[0x20F] = static_cast<char>(f.priority);
    bytes.resize(f.size);
    return bytes;
}

std::string code_bytes(const ExHeaderFields& f) {
    // The default fields give 2 + 1 + 1 pages, so 16384 bytes.
    const std::size_t size = (std::size_t{f.text_pages} + f.ro_pages + f.data_pages) * 0x1000;
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The first term repeats every 256 bytes, so the page number is added to make neighbouring
        // pages differ: page 0 starts with 0 and page 1 with 1.
        bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xFF);
    }
    return bytes;
}

std::string level3_romfs_bytes(std::size_t size) {
    // Room for the whole first word, even when the final resize asks for less than 4 bytes.
    std::string bytes(std::max<std::size_t>(size, 4), '\0');
    put_u32(bytes, 0, 0x28);
    for (std::size_t i = 4; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i & 0xFF);
    }
    bytes.resize(size);
    return bytes;
}

std::string ivfc_romfs_bytes(std::size_t level3_size) {
    std::string superblock(0x1000, '\0');
    // Only the magic is filled in; the rest of the superblock stays zero.
    superblock.replace(0, 4, "IVFC");
    return superblock + level3_romfs_bytes(level3_size);
}

TitleFiles write_title_files(const fs::path& directory, const ExHeaderFields& fields) {
    TitleFiles files{directory / "code.bin", directory / "exheader.bin", directory / "romfs.bin"};
    write_file(files.code, code_bytes(fields));
    write_file(files.exheader, exheader_bytes(fields));
    write_file(files.romfs, level3_romfs_bytes());
    return files;
}

json input_contract(const fs::path& file) {
    // Both values are read from the file, which must exist by now.
    return json{{"bytes", fs::file_size(file)}, {"sha256", sha256_file(file)}};
}

json recipe_for(const std::string& id, const TitleFiles& files) {
    return json{{"id", id},
                {"inputs",
                 {{"code", input_contract(files.code)},
                  {"exheader", input_contract(files.exheader)},
                  {"romfs", input_contract(files.romfs)}}}};
}

// The recipes value is stored as given, so the caller supplies the complete list.
fs::path write_recipe_document(const fs::path& path, const json& recipes) {
    write_file(path, canonical_json_text(json{{"format", "velmora_supported_revisions_v1"}, {"recipes", recipes}}));
    return path;
}

}  // namespace vornak::testing
