/*
 * Checks decompress_exefs_code on hand-made, encoded and random inputs. A stream is read backwards
 * from just below its footer, and the output is written from its end downwards. with_footer
 * appends the eight bytes that describe the sizes, while the round trip takes its input from
 * compress_exefs_code. The random test compares results with reference_decode, which answers
 * nullopt where the real decoder has to throw CtrRomError, so a change to the format must be made
 * in both.
 */
#include "inputs/lzss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "inputs/cartridge.h"
#include "support/lzss_encoder.h"

namespace vornak::inputs {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32(Bytes& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A stream followed by a footer naming footer size, encoded size and the
// additional output size.
Bytes with_footer(Bytes stream, std::uint32_t footer_size, std::uint32_t encoded_size, std::uint32_t additional) {
    const std::size_t at = stream.size();
    stream.resize(at + 8);
    // The footer size takes the top byte and the encoded size the low 24 bits, so sizes 10 and 16
    // give 0x0A000010. An encoded size of 2^24 or more would spill into the footer size.
    put_u32(stream, at, footer_size << 24 | encoded_size);
    put_u32(stream, at + 4, additional);
    return stream;
}

std::string decode_error(const Bytes& input) {
    try {
        decompress_exefs_code(input);
    } catch (const CtrRomError& error) {
        return error.what();
    }
    // This marker matches no expected message, so an input that is wrongly accepted shows up as a
    // mismatch.
    return "decoded";
}

// The decoder written as plainly as possible: a byte at a time, in place.
std::optional<Bytes> reference_decode(const Bytes& in) {
    const std::size_t length = in.size();
    if (length < 8) return std::nullopt;
    const std::uint32_t top = in[length - 8] | in[length - 7] << 8 | in[length - 6] << 16 | std::uint32_t(in[length - 5]) << 24;
    const std::uint32_t extra = in[length - 4] | in[length - 3] << 8 | in[length - 2] << 16 | std::uint32_t(in[length - 1]) << 24;
    // Summed in 64 bits, since an extra of 0xFFFFFFFF would wrap a 32-bit total to a small size.
    if (std::uint64_t(length) + extra > MAX_DECOMPRESSED_CODE_SIZE) return std::nullopt;
    const std::size_t footer = top >> 24, encoded = top & 0xFFFFFF;
    // encoded >= footer keeps stop at or below ip, and encoded <= length keeps stop from wrapping
    // below zero.
    if (footer < 8 || footer > length || encoded < footer || encoded > length) return std::nullopt;
    Bytes out(length + extra, 0);
    // Output bytes that the stream never reaches keep their input value.
    std::copy(in.begin(), in.end(), out.begin());
    std::size_t ip = length - footer, stop = length - encoded, op = out.size();
    while (ip > stop) {
        std::uint8_t control = in[--ip];
        // The last control byte may have fewer than eight flags in use. Once op is 0 the outer
        // loop still eats the remaining input, one byte a round, and the result counts as decoded.
        for (int bit = 0; bit < 8 && ip > stop && op > 0; ++bit, control <<= 1) {
            if (control & 0x80) {
                // Tested against the start of the buffer, not against stop, so a reference may
                // take a byte from below the encoded region; ip then falls under stop and both
                // loops end.
                if (ip < 2) return std::nullopt;
                ip -= 2;
                const unsigned value = in[ip] | in[ip + 1] << 8;
                // The top four bits give lengths 3 to 18, the low twelve distances 2 to 4097;
                // 0x3000 means 6 bytes at distance 2.
                const std::size_t count = (value >> 12) + 3, distance = (value & 0xFFF) + 2;
                if (op < count) return std::nullopt;
                for (std::size_t i = 0; i < count; ++i) {
                    // The source must lie in output already written. Copying byte by byte lets a
                    // reference read what it has just produced.
                    if (op + distance >= out.size()) return std::nullopt;
                    out[op - 1] = out[op + distance];
                    --op;
                }
            } else {
                out[--op] = in[--ip];
            }
        }
    }
    return out;
}

TEST(Lzss, DecodesAHandMadeStreamWithAnOverlappingReference) {
    // Read from the end: control 0b0001...., literals 'c' 'b' 'a', then a
    // reference of 6 bytes at distance 2, which repeats the three literals.
    Bytes stream = {0x00, 0x30, 'a', 'b', 'c', 0x10, 0xFF, 0xFF};
    // Footer size 10 takes in the two 0xFF bytes as padding, so decoding starts at the 0x10
    // control. The output has 16 + 3 = 19 bytes: nine are decoded into 10 to 18, and the first ten
    // stay as they were in the input.
    Bytes input = with_footer(stream, 10, 16, 3);
    Bytes expected(input.begin(), input.begin() + 10);
    for (char c : std::string("abcabcabc")) expected.push_back(static_cast<std::uint8_t>(c));
    EXPECT_EQ(decompress_exefs_code(input), expected);
}

TEST(Lzss, ZeroAdditionalSizeDecodesInPlace) {
    Bytes stream = {'x', 'y', 0x00};
    Bytes input = with_footer(stream, 8, 11, 0);
    Bytes output = decompress_exefs_code(input);
    ASSERT_EQ(output.size(), input.size());
    // Two literals land just below the end of the output, over the footer.
    EXPECT_EQ(output[9], 'x');
    EXPECT_EQ(output[10], 'y');
    EXPECT_EQ(output[0], 'x');
}

TEST(Lzss, RoundTripsThroughTheEncoder) {
    std::mt19937 random(1234);
    struct Case {
        std::string name;
        Bytes data;
    };
    std::vector<Case> cases;
    // Text-like code with many repeats, several sizes including odd ones.
    for (std::size_t size : {100u, 4099u, 70001u, (1u << 20) + 3}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) {
            // About one byte in eight is random; the rest repeat every 22 bytes, so matches break
            // off at irregular places.
            data[i] = static_cast<std::uint8_t>(random() % 8 == 0 ? random() : (i / 2) % 11);
        }
        cases.push_back({"mixed " + std::to_string(size), data});
    }
    cases.push_back({"short run", Bytes(20, 0xAB)});
    cases.push_back({"long run", Bytes(5000, 0xAB)});
    Bytes period(30000);
    for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<std::uint8_t>("ARMv6K"[i % 6]);
    cases.push_back({"period 6", period});
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        auto packed = testing::compress_exefs_code(data);
        ASSERT_TRUE(packed.has_value());
        EXPECT_LT(packed->size(), data.size());
        EXPECT_EQ(decompress_exefs_code(*packed), data);
    }
}

TEST(Lzss, IncompressibleCodeIsNotEncoded) {
    std::mt19937 random(99);
    Bytes data(65536);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    EXPECT_FALSE(testing::compress_exefs_code(data).has_value());
}

TEST(Lzss, RefusesMalformedFooters) {
    const Bytes sixteen(16, 0);
    struct Case {
        std::string name;
        Bytes input;
        std::string message;
    };
    // The limit case adds 16 input bytes to 536870897 and gets 536870913. The footers over
    // `sixteen` belong to 24-byte inputs, so 25 is the first size too large.
    const std::vector<Case> cases = {
        {"seven bytes", Bytes(7, 0), "compressed ExeFS .code is too small"},
        {"output one byte over the limit", with_footer(Bytes(8, 0), 8, 16, 536870912 - 15),
         "compressed ExeFS .code declares an invalid output size"},
        // The size is judged first, even when the rest of the footer is garbage.
        {"four gibibytes and a garbage footer", with_footer({}, 0, 0, 0xFFFFFFFF),
         "compressed ExeFS .code declares an invalid output size"},
        {"footer size 7", with_footer(sixteen, 7, 16, 0), "compressed ExeFS .code has an invalid footer"},
        {"footer size beyond input", with_footer(sixteen, 25, 25, 0), "compressed ExeFS .code has an invalid footer"},
        {"encoded size below footer", with_footer(sixteen, 8, 7, 0), "compressed ExeFS .code has an invalid footer"},
        {"encoded size beyond input", with_footer(sixteen, 8, 25, 0), "compressed ExeFS .code has an invalid footer"},
        // Control 0x80 with only one byte left below it for the reference.
        {"truncated reference", with_footer({0x00, 0x80}, 8, 10, 4), "compressed ExeFS .code back-reference is truncated"},
        // Length 18 while only 11 output bytes lie below.
        {"output underflow", with_footer({0x00, 0xF0, 0x80}, 8, 11, 0), "compressed ExeFS .code output underflow"},
        // Distance 4097 from the top of a 13-byte output.
        {"reference out of range", with_footer({0xFF, 0x0F, 0x80}, 8, 11, 2),
         "compressed ExeFS .code back-reference is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_error(c.input), c.message);
    }
}

TEST(Lzss, AgreesWithAPlainDecoderOnRandomStreams) {
    // Random streams under valid footers reach every branch, including
    // references that overlap their own output.
    std::mt19937 random(7);
    int decoded = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes stream(random() % 64 + 1);
        for (auto& byte : stream) byte = static_cast<std::uint8_t>(random());
        // Lies between 8 and the stream size plus 8, so the footer is valid and a refusal can come
        // only from the references.
        const std::uint32_t encoded = static_cast<std::uint32_t>(random() % (stream.size() + 1)) + 8;
        const Bytes input = with_footer(stream, 8, encoded, random() % 96);
        const std::optional<Bytes> expected = reference_decode(input);
        if (expected) {
            ++decoded;
            EXPECT_EQ(decompress_exefs_code(input), *expected);
        } else {
            EXPECT_THROW(decompress_exefs_code(input), CtrRomError);
        }
    }
    // Keeps the comparison from passing on refusals alone.
    EXPECT_GT(decoded, 100);
}

}  // namespace
}  // namespace vornak::inputs
