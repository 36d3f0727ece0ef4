/*
 * Loads a shader pack into memory and turns its descriptor table into a list of named modules with
 * their stages and full digests. The header is checked first, because its module count decides
 * where the descriptors end and the data may begin. Each descriptor is then checked for its name,
 * stage, range and digest, in that order, and the first failure ends the read. The module data
 * itself is not kept, only its SHA-256.
 */
#include "portable_pack.h"

#include <set>

#include "portable_pack_layout.h"
#include "renderer_files.h"

namespace velmora::renderer {

namespace layout = pack_layout;

namespace {

bool name_character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// The zero-padded name field: characters first, then only zero bytes.
std::string module_name(std::string_view field) {
    // A name that fills all 24 bytes has no zero byte, so the whole field is the name.
    const std::size_t length = field.find('\0') == std::string_view::npos ? field.size() : field.find('\0');
    const std::string_view name = field.substr(0, length);
    // An empty result stands for an invalid field; the reader refuses it along with repeated
    // names.
    if (name.empty() || field.substr(length).find_first_not_of('\0') != std::string_view::npos) return {};
    for (const char c : name) {
        if (!name_character(c)) return {};
    }
    return std::string(name);
}

}  // namespace

// The pointer refers into the modules vector, so it holds only while the pack lives and the vector
// is unchanged. Null means no module has that name.
const PackModule* PortablePack::find(const std::string& name) const {
    for (const PackModule& module : modules) {
        if (module.name == name) return &module;
    }
    return nullptr;
}

PortablePack read_portable_pack(const std::filesystem::path& path) {
    const std::string bytes = read_bounded(path, layout::MAX_PACK_BYTES);
    auto fail = [&](const std::string& problem) -> ToolError {
        return ToolError("portable shader pack " + path.string() + ": " + problem);
    };
    if (bytes.size() < layout::HEADER_BYTES || std::string_view(bytes).substr(0, 8) != layout::MAGIC ||
        get_u32(bytes, 8) != layout::VERSION) {
        throw fail("not a version 1 pack");
    }
    if (get_u32(bytes, 12) != layout::SCHEMA) {
        throw fail("descriptor schema " + std::to_string(get_u32(bytes, 12)) + " is not 1");
    }
    const std::uint64_t count = get_u32(bytes, 16);
    // Worked out in 64 bits so that a large count cannot wrap. Two modules give 24 + 56 * 2 = 136,
    // the lowest offset their data may have.
    const std::uint64_t data_start = layout::HEADER_BYTES + layout::DESCRIPTOR_BYTES * count;
    if (count == 0 || get_u32(bytes, 20) != 0 || data_start > bytes.size()) {
        throw fail("the header's module count or reserved word is wrong");
    }
    PortablePack pack{sha256(bytes), {}};
    std::set<std::string> names;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::string_view descriptor =
            std::string_view(bytes).substr(layout::HEADER_BYTES + layout::DESCRIPTOR_BYTES * i, layout::DESCRIPTOR_BYTES);
        const std::string label = "module " + std::to_string(i);
        const std::string name = module_name(descriptor.substr(0, layout::NAME_BYTES));
        if (name.empty() || !names.insert(name).second) throw fail(label + " has no name of its own");
        const std::uint32_t stage = get_u32(descriptor, 24);
        // Offset and size are widened to 64 bits so that their sum in the range test below cannot
        // wrap past the file size.
        const std::uint64_t offset = get_u32(descriptor, 28);
        const std::uint64_t size = get_u32(descriptor, 32);
        if (stage != layout::STAGE_VERTEX && stage != layout::STAGE_FRAGMENT) {
            throw fail(label + " (" + name + ") has an unknown stage");
        }
        if (get_u32(descriptor, 36) != 0 || size == 0 || offset < data_start || offset + size > bytes.size()) {
            throw fail(label + " (" + name + ") lies outside the pack's data");
        }
        const std::string digest = sha256(std::string_view(bytes).substr(offset, size));
        // The descriptor stores only the first 16 bytes of the digest, so only those are compared.
        // The full 32 bytes go into the module, since pipeline keys are hashed from them.
        if (descriptor.substr(40, layout::DIGEST_PREFIX_BYTES) != std::string_view(digest).substr(0, layout::DIGEST_PREFIX_BYTES)) {
            throw fail(label + " (" + name + ") does not match its digest");
        }
        pack.modules.push_back({name, stage, digest});
    }
    return pack;
}

}  // namespace velmora::renderer
