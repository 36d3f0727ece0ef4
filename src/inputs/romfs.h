// The RomFS Level-3 lookup hash and the logical fingerprint of a RomFS: a
// digest of its directory tree, file sizes and file contents that does not
// depend on where records or payloads lie, on the hash-table sizes or on the
// IVFC wrapping.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "foundation/json.h"

namespace vornak::inputs {

// The fingerprint record; compared as a whole.
struct RomfsFingerprint {
    std::string sha256;              // digest of the canonical tree
    std::uint64_t files = 0;         // file records
    std::uint64_t directories = 0;   // directory records, the root included
    std::uint64_t payload_bytes = 0; // sum of all file sizes

    json to_json() const;
    bool operator==(const RomfsFingerprint&) const = default;
};

// The hash of a record's parent directory offset and its UTF-16LE name; the
// record's bucket is this value modulo the table's bucket count.
std::uint32_t name_hash(std::uint32_t parent_offset, std::string_view name_utf16le);

// Validates the whole metadata of the image and then digests its tree, every
// payload read once. Payloads are hashed on up to `threads` threads (0: one
// per processor); the result does not depend on the count. Malformed images
// fail with ValueError.
RomfsFingerprint fingerprint(const std::filesystem::path& image, unsigned threads = 0);

}  // namespace vornak::inputs
