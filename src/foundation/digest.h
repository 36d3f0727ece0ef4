// SHA-256 digests, always written as 64 lower-case hexadecimal characters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vornak {

// Files are read in pieces of this size, so hashing takes constant memory.
inline constexpr std::size_t HASH_CHUNK_BYTES = 4 * 1024 * 1024;

// An incremental SHA-256 for callers that hash while they copy.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest as lower-case hexadecimal; the object may not be updated after.
    std::string hex_digest();
    std::array<std::uint8_t, 32> digest();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The piece in which a file is read while it is hashed: the whole file when
// it is smaller than HASH_CHUNK_BYTES (at least one byte), else
// HASH_CHUNK_BYTES, as the size of a file that cannot be measured. The bytes
// belong to the calling thread and stay allocated from one file to the next:
// a fresh piece for every file costs a page fault per page each time, which
// for a small file costs more than hashing it. Valid until the thread's next
// call.
std::span<char> file_reading_piece(const std::filesystem::path& path);

std::string sha256_file(const std::filesystem::path& path);
std::string sha256_bytes(std::span<const std::uint8_t> bytes);
std::string sha256_bytes(std::string_view bytes);

// Lower-case hexadecimal text of bytes.
std::string hex_text(std::span<const std::uint8_t> bytes);

}  // namespace vornak
