// Reading a portable shader pack (layout in portable_pack_layout.h): every
// descriptor is checked and every module's data against its digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::renderer {

struct PackModule {
    std::string name;
    std::uint32_t stage;
    std::string data_sha256;  // raw 32 bytes
};

struct PortablePack {
    std::string sha256;  // of the whole file, raw 32 bytes
    std::vector<PackModule> modules;

    const PackModule* find(const std::string& name) const;
};

// The pack's modules; a malformed pack fails with ToolError naming the fault.
PortablePack read_portable_pack(const std::filesystem::path& path);

}  // namespace velmora::renderer
