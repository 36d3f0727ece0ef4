/*
 * Computes SHA-256 through OpenSSL for bytes, text and whole files. A Sha256 object takes data
 * through update and is ended by digest, whose 32 bytes hex_digest turns into text. sha256_file
 * feeds it pieces read into a buffer that each thread keeps from file to file.
 */
#include "foundation/digest.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <span>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "foundation/files.h"

namespace vornak {

// EVP_MD_CTX_free accepts null, so this also covers a context that could not be allocated.
struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // After a throw here ~Sha256 does not run, but the finished state_ member still frees the
    // context.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// These are defined where State is complete, as unique_ptr needs the full type to delete it. A
// moved-from object has no state left to update or digest.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer; it is skipped and leaves the digest unchanged.
    if (!bytes.empty() && EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::array<std::uint8_t, 32> Sha256::digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    // This ends the context, so digest or hex_digest may be called once per object.
    if (EVP_DigestFinal_ex(state_->context, out.data(), &length) != 1 || length != out.size()) {
        throw std::runtime_error("SHA-256 finalisation failed");
    }
    return out;
}

std::string Sha256::hex_digest() {
    auto bytes = digest();
    return hex_text(bytes);
}

std::string hex_text(std::span<const std::uint8_t> bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        // The high half comes first: 0xAF gives "af" and 0x05 gives "05".
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0F]);
    }
    return text;
}

std::span<char> file_reading_piece(const std::filesystem::path& path) {
    thread_local std::unique_ptr<char[]> buffer;
    thread_local std::size_t capacity = 0;
    std::error_code unknown;
    const std::uintmax_t size = std::filesystem::file_size(path, unknown);
    // An empty file gives 1, a 10-byte file 10, a 10 MiB file 4 MiB. The lower bound matters: a
    // zero-length read never reaches the end of the file, so the loop in sha256_file would not
    // stop.
    const auto bytes =
        unknown ? HASH_CHUNK_BYTES : static_cast<std::size_t>(std::clamp<std::uintmax_t>(size, 1, HASH_CHUNK_BYTES));
    // The buffer only grows; a smaller file gets a shorter span over the same memory.
    if (capacity < bytes) {
        buffer.reset(new char[bytes]);
        capacity = bytes;
    }
    return {buffer.get(), bytes};
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream stream = open_input_file(path);
    Sha256 hash;
    const std::span<char> chunk = file_reading_piece(path);
    while (stream) {
        stream.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // gcount gives the bytes really read. A 10-byte file fills its piece first, then a second
        // read yields 0 and ends the loop.
        hash.update(std::string_view(chunk.data(), static_cast<std::size_t>(stream.gcount())));
    }
    // The end of the file sets the eof and fail flags but not bad, which marks a real read error.
    if (stream.bad()) {
        throw std::filesystem::filesystem_error("cannot read file", path, std::error_code(errno, std::generic_category()));
    }
    return hash.hex_digest();
}

std::string sha256_bytes(std::span<const std::uint8_t> bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
}

std::string sha256_bytes(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex_digest();
}

}  // namespace vornak
