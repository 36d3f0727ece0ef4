#include "inputs/lzss.h"

#include <array>
#include <cstring>

#include "inputs/cartridge.h"

namespace vornak::inputs {

namespace {

std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset) {
    return static_cast<std::uint32_t>(bytes[offset]) | static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[offset + 2]) << 16 | static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

std::uint64_t decompressed_code_size(std::uint64_t length, std::span<const std::uint8_t, 8> footer) {
    if (length < 8) {
        throw CtrRomError("compressed ExeFS .code is too small");
    }
    const std::uint32_t buffer_top_and_bottom = read_u32(footer, 0);
    const std::uint32_t additional_size = read_u32(footer, 4);
    // A garbage footer in a badly decrypted image can ask for gigabytes; the
    // size is judged before any memory is taken.
    const std::uint64_t output_size = length + additional_size;
    if (output_size > MAX_DECOMPRESSED_CODE_SIZE) {
        throw CtrRomError("compressed ExeFS .code declares an invalid output size");
    }
    const std::uint64_t footer_size = buffer_top_and_bottom >> 24;
    const std::uint64_t encoded_size = buffer_top_and_bottom & 0x00FFFFFFu;
    if (footer_size < 8 || footer_size > length || encoded_size < footer_size || encoded_size > length) {
        throw CtrRomError("compressed ExeFS .code has an invalid footer");
    }
    return output_size;
}

std::vector<std::uint8_t> decompress_exefs_code(std::span<const std::uint8_t> compressed) {
    const std::size_t length = compressed.size();
    std::array<std::uint8_t, 8> footer{};
    if (length >= footer.size()) {
        std::memcpy(footer.data(), compressed.data() + length - footer.size(), footer.size());
    }
    const std::uint64_t output_size = decompressed_code_size(length, footer);
    const std::uint32_t buffer_top_and_bottom = read_u32(compressed, length - 8);
    const std::size_t footer_size = buffer_top_and_bottom >> 24;
    const std::size_t encoded_size = buffer_top_and_bottom & 0x00FFFFFFu;

    std::vector<std::uint8_t> output(static_cast<std::size_t>(output_size), 0);
    std::memcpy(output.data(), compressed.data(), length);
    std::uint8_t* out = output.data();
    const std::uint8_t* in = compressed.data();

    // Decoding runs from the end towards the start; the bytes below the point
    // where it stops are the uncompressed prefix copied above.
    std::size_t in_position = length - footer_size;
    const std::size_t stop_position = length - encoded_size;
    std::size_t out_position = output.size();
    while (in_position > stop_position) {
        --in_position;
        std::uint8_t control = in[in_position];
        for (int bit = 0; bit < 8; ++bit) {
            if (in_position <= stop_position || out_position == 0) {
                break;
            }
            if (control & 0x80) {
                if (in_position < 2) {
                    throw CtrRomError("compressed ExeFS .code back-reference is truncated");
                }
                in_position -= 2;
                const unsigned value = static_cast<unsigned>(in[in_position]) | static_cast<unsigned>(in[in_position + 1]) << 8;
                const std::size_t count = (value >> 12) + 3;
                const std::size_t distance = (value & 0x0FFF) + 2;
                if (out_position < count) {
                    throw CtrRomError("compressed ExeFS .code output underflow");
                }
                // The first source byte is the highest one read, so checking it
                // covers the whole reference.
                if (out_position + distance >= output.size()) {
                    throw CtrRomError("compressed ExeFS .code back-reference is out of range");
                }
                // Each byte is written before the next one is read, so a short
                // distance repeats the bytes this reference has just written.
                if (distance + 1 >= count) {
                    out_position -= count;
                    std::memmove(out + out_position, out + out_position + distance + 1, count);
                } else {
                    for (std::size_t i = 0; i < count; ++i) {
                        const std::size_t source = out_position + distance;
                        --out_position;
                        out[out_position] = out[source];
                    }
                }
            } else {
                --in_position;
                --out_position;
                out[out_position] = in[in_position];
            }
            control = static_cast<std::uint8_t>(control << 1);
        }
    }
    return output;
}

}  // namespace vornak::inputs
