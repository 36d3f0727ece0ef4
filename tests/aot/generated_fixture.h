// Generated C++ directories for the object cache's tests: the files given,
// with the manifest the generator would write for them.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json.h"

namespace vornak::testing {

inline void write_generated_directory(const std::filesystem::path& directory,
                                      const std::map<std::string, std::string>& files, int shard_count) {
    json listing = json::object();
    for (const auto& [name, text] : files) {
        atomic_write_bytes(directory / name, text);
        listing[name] = sha256_bytes(text);
    }
    atomic_write_json(directory / "whole_aot_cpp_manifest.json",
                      json{{"format", "kelvo_whole_aot_cpp_v1"},
                           {"files", listing},
                           {"shard_count", shard_count},
                           {"program_sha256", std::string(64, 'a')},
                           {"code_sha256", std::string(64, 'c')}});
}

// Three freestanding units (two shards and a dispatch unit) and their header:
// they compile for any target without a C++ library.
inline std::map<std::string, std::string> freestanding_units(const std::string& variant = "1") {
    const std::string header = "#pragma once\nextern \"C\" int kelvo_shard(int which, int value);\n";
    const auto shard = [&](const std::string& index, const std::string& body) {
        return "#include \"kelvo_whole_aot_generated.h\"\nextern \"C\" int kelvo_fn_" + index +
               "(int value) { return " + body + "; }\n";
    };
    return {{"kelvo_whole_aot_generated.h", header},
            {"kelvo_whole_aot_shard_000.cpp", shard("000", "value * 3 + " + variant)},
            {"kelvo_whole_aot_shard_001.cpp", shard("001", "value ^ 0x55")},
            {"kelvo_whole_aot_dispatch.cpp",
             "#include \"kelvo_whole_aot_generated.h\"\nextern \"C\" int kelvo_fn_000(int);\n"
             "extern \"C\" int kelvo_fn_001(int);\n"
             "extern \"C\" int kelvo_shard(int which, int value) { return which ? kelvo_fn_001(value) : "
             "kelvo_fn_000(value); }\n"}};
}

}  // namespace vornak::testing
