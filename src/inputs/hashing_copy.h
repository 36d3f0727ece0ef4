// Copying a region of one file into another while computing the SHA-256 of
// the bytes written, at about the speed of hashing alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "foundation/native_file.h"

namespace vornak::inputs {

// How the bytes travel; the result is the same either way.
enum class CopyRoute {
    FASTEST,  // copied inside the kernel where it can copy between the two files, else BUFFERS
    BUFFERS,  // read into this process's buffers, hashed and written from them
};

// Copies `size` bytes at `offset` of `source` (opened for reading at
// `source_path`) to the start of `target`, a new empty file opened for
// writing at `target_path`, in pieces of at most 4 MiB,
// and gives the SHA-256 of the bytes written. Fails with CtrRomError "the ROM
// ended while extracting RomFS" when the source ends before the region does.
std::string copy_hashing(NativeHandle source, const std::filesystem::path& source_path, std::uint64_t offset,
                         std::uint64_t size, NativeHandle target, const std::filesystem::path& target_path,
                         CopyRoute route = CopyRoute::FASTEST);

// Reads at an absolute offset until `length` bytes are in or the file ends,
// leaving the handle's position alone; gives the count read.
std::size_t read_at(NativeHandle handle, std::uint64_t offset, void* data, std::size_t length,
                    const std::filesystem::path& path);

}  // namespace vornak::inputs
