// Small, consistent title inputs (ExHeader, decompressed code, RomFS service
// view) and recipes naming them, for content tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/json.h"

namespace vornak::testing {

// The ExHeader fields the process manifest reads.
struct ExHeaderFields {
    std::string name = "demo";
    std::uint32_t text_address = 0x00100000;
    std::uint32_t text_pages = 2;
    std::uint32_t text_code_size = 0x1800;
    std::uint32_t ro_address = 0x00102000;
    std::uint32_t ro_pages = 1;
    std::uint32_t ro_code_size = 0x800;
    std::uint32_t data_address = 0x00103000;
    std::uint32_t data_pages = 1;
    std::uint32_t data_code_size = 0x400;
    std::uint32_t stack_size = 0x4000;
    std::uint32_t bss_size = 0x1234;
    std::uint8_t memory_mode = 0;
    std::uint8_t priority = 0x30;
    std::size_t size = 2048;
};

std::string exheader_bytes(const ExHeaderFields& fields);
// Code of exactly the page total of the fields, with a varied pattern.
std::string code_bytes(const ExHeaderFields& fields);
// A RomFS Level-3 service view (first word 0x28) of the given size.
std::string level3_romfs_bytes(std::size_t size = 0x200);
// The same view behind a 0x1000-byte IVFC superblock.
std::string ivfc_romfs_bytes(std::size_t level3_size = 0x200);

struct TitleFiles {
    std::filesystem::path code;
    std::filesystem::path exheader;
    std::filesystem::path romfs;
};

// Writes code.bin, exheader.bin and romfs.bin into the directory.
TitleFiles write_title_files(const std::filesystem::path& directory, const ExHeaderFields& fields = {});

// The input contract {bytes, sha256} of a file.
json input_contract(const std::filesystem::path& file);
// A recipe with the given id whose input contracts name the files.
json recipe_for(const std::string& id, const TitleFiles& files);
// Writes a recipe document holding the recipes and gives its path.
std::filesystem::path write_recipe_document(const std::filesystem::path& path, const json& recipes);

}  // namespace vornak::testing
