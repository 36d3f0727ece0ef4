// Kelvo translator digests, through OpenSSL's EVP interface.
#include "kelvo_pack/support_digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kelvo {
namespace {

// Both public functions hash their input through one incremental SHA-256 context and return the
// digest as hexadecimal text. The class owns the OpenSSL context, frees it with the object and
// turns failed calls into exceptions. Construct it, feed bytes in order with any number of
// updates, then ask for the text once, because finalising ends the context.
class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is unavailable");
    }
    void update(const void* data, std::size_t size) {
        if (size != 0 && EVP_DigestUpdate(context_.get(), data, size) != 1)
            throw std::runtime_error("SHA-256 failed");
    }
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) throw std::runtime_error("SHA-256 failed");
        static const char* const DIGITS = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first, so byte 0xA5 gives "a5" and the 32 digest bytes give 64 digits.
            text += DIGITS[digest[i] >> 4];
            text += DIGITS[digest[i] & 15];
        }
        return text;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context_;
};

}  // namespace

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex();
}

std::string sha256_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    Sha256 sha;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and fails the stream, but gcount still reports the
        // bytes it got.
        sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end also sets failbit, so only badbit tells a real read error.
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    return sha.hex();
}

}  // namespace kelvo
