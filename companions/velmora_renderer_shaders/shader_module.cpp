/*
 * Turns a pass shader's source into the bytes of a cache module and checks such bytes later.
 * compile_module runs a Tokeniser over the text, which gathers packed tokens and a string table,
 * and then joins them behind a header with two digests. valid_module recomputes both digests
 * instead of compiling again, so it notices a changed source or damaged bytes, but not a change in
 * how the tokeniser numbers its tokens. module_file_name derives the cache name from the same
 * source digest, the format version and the stage.
 */
#include "shader_module.h"

#include <array>
#include <cstdio>
#include <map>
#include <vector>

#include "renderer_files.h"

namespace velmora::renderer {

namespace {

constexpr std::string_view MAGIC = "VRSM";
// Magic 4, five 32-bit fields 20 and the source digest 32 make 56.
constexpr std::size_t HEADER_BYTES = 56;
constexpr std::size_t DIGEST_BYTES = 32;
constexpr std::uint32_t KIND_NAME = 1;
constexpr std::uint32_t KIND_NUMBER = 2;
constexpr std::uint32_t KIND_OPERATOR = 3;
// A token keeps its kind in the top 8 bits, which leaves 24 for the value; a larger value would
// spill into the kind.
constexpr std::uint32_t VALUE_LIMIT = 1u << 24;

// Two-character operators first, so that the longest one is taken.
constexpr std::array<std::string_view, 35> OPERATORS = {
    "==", "!=", "<=", ">=", "&&", "||", "+=", "-=", "*=", "/=", "++", "--", "<<", ">>",
    "{",  "}",  "(",  ")",  "[",  "]",  ";",  ",",  ".",  "=",  "+",  "-",  "*",  "/",
    "<",  ">",  "!",  "&",  "|",  "?",  ":"};
// One past the last list index, 35, so it cannot clash with a listed operator. These indices are
// stored in modules: reordering or inserting operators changes their meaning, and cached modules
// would still pass valid_module unless MODULE_FORMAT_VERSION changes too.
constexpr std::uint32_t HASH_OPERATOR = OPERATORS.size();  // '#', of the directives

bool name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_part(char c) { return name_start(c) || digit(c); }

// Use it once: run() fills the token and string tables, then module() writes them out. It keeps a
// reference to the shader, which must outlive it.
class Tokeniser {
public:
    explicit Tokeniser(const PassShader& shader) : shader_(shader) {}

    void run() {
        const std::string_view text = shader_.source;
        std::size_t at = 0;
        while (at < text.size()) {
            const char c = text[at];
            if (c == '\n') {
                ++line_;
                ++at;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++at;
            } else if (text.substr(at, 2) == "//") {
                // Stops on the newline, not after it, so that the next turn of the loop counts the
                // line.
                at = text.find('\n', at);
                if (at == std::string_view::npos) at = text.size();
            } else if (name_start(c)) {
                const std::size_t end = scan(text, at, name_part);
                add_text(KIND_NAME, text.substr(at, end - at));
                at = end;
            } else if (digit(c)) {
                // Digits, a decimal point and an optional suffix: 1, 0.5, 2u, 1.0f.
                const std::size_t end = scan(text, at, [](char d) { return digit(d) || d == '.' || d == 'u' || d == 'f'; });
                add_text(KIND_NUMBER, text.substr(at, end - at));
                at = end;
            } else if (c == '#') {
                add(KIND_OPERATOR, HASH_OPERATOR);
                ++at;
            } else {
                // The loop moves on because add_operator returns the length of a match, 1 or 2,
                // and throws when there is none.
                at += add_operator(text.substr(at));
            }
        }
    }

    std::string module() const {
        std::string bytes(MAGIC);
        put_u32(bytes, MODULE_FORMAT_VERSION);
        put_u32(bytes, static_cast<std::uint32_t>(shader_.stage));
        put_u32(bytes, static_cast<std::uint32_t>(tokens_.size()));
        put_u32(bytes, static_cast<std::uint32_t>(strings_.size()));
        put_u32(bytes, 0);
        bytes += sha256(shader_.source);
        for (const std::uint32_t token : tokens_) put_u32(bytes, token);
        bytes += strings_;
        // The seal covers the header, tokens and strings, so it has to be computed after the last
        // of them is appended.
        return bytes + sha256(bytes);
    }

private:
    template <typename Part>
    static std::size_t scan(std::string_view text, std::size_t at, Part part) {
        while (at < text.size() && part(text[at])) ++at;
        return at;
    }

    [[noreturn]] void fail(const std::string& problem) const {
        throw CompileError(std::string(shader_.name) + ":" + std::to_string(line_) + ": " + problem);
    }

    void add(std::uint32_t kind, std::uint32_t value) {
        if (value >= VALUE_LIMIT || tokens_.size() >= VALUE_LIMIT) fail("the shader is too large");
        tokens_.push_back(kind << 24 | value);
    }

    void add_text(std::uint32_t kind, std::string_view text) {
        // The index is the map's size before the insertion, and a text already known keeps its old
        // one. In "vec2 a; vec2 b;" vec2 gets 0, a gets 1 and b gets 2; the first token is
        // 0x01000000 and the semicolon 0x03000014.
        const auto [entry, added] = indices_.emplace(std::string(text), static_cast<std::uint32_t>(indices_.size()));
        if (added) {
            strings_ += text;
            strings_.push_back('\0');
        }
        add(kind, entry->second);
    }

    std::size_t add_operator(std::string_view rest) {
        // The first match wins: "<=" is found at index 2 before "<" at 28 is tried.
        for (std::uint32_t i = 0; i < OPERATORS.size(); ++i) {
            if (rest.starts_with(OPERATORS[i])) {
                add(KIND_OPERATOR, i);
                return OPERATORS[i].size();
            }
        }
        char shown[8];
        // The cast keeps a byte such as 0xc3 from being sign-extended to 0xffffffc3.
        std::snprintf(shown, sizeof shown, "0x%02x", static_cast<unsigned char>(rest.front()));
        fail(std::string("unexpected character ") + shown);
    }

    const PassShader& shader_;
    std::size_t line_ = 1;
    std::vector<std::uint32_t> tokens_;
    std::map<std::string, std::uint32_t> indices_;
    std::string strings_;
};

}  // namespace

std::string compile_module(const PassShader& shader) {
    Tokeniser tokeniser(shader);
    tokeniser.run();
    return tokeniser.module();
}

bool valid_module(std::string_view bytes, const PassShader& shader) {
    // The length test comes first because the header reads and the subtraction of the digest size
    // below rely on it.
    if (bytes.size() < HEADER_BYTES + DIGEST_BYTES || bytes.substr(0, 4) != MAGIC) return false;
    // Counts are widened to 64 bits so that a forged or damaged size cannot wrap: 0x40000000
    // tokens times 4 would be 0 in 32 bits.
    const std::uint64_t tokens = get_u32(bytes, 12);
    const std::uint64_t strings = get_u32(bytes, 16);
    if (get_u32(bytes, 4) != MODULE_FORMAT_VERSION || get_u32(bytes, 8) != static_cast<std::uint32_t>(shader.stage) ||
        get_u32(bytes, 20) != 0 || HEADER_BYTES + 4 * tokens + strings + DIGEST_BYTES != bytes.size()) {
        return false;
    }
    const std::string_view sealed = bytes.substr(0, bytes.size() - DIGEST_BYTES);
    return bytes.substr(24, DIGEST_BYTES) == sha256(shader.source) &&
           bytes.substr(sealed.size()) == sha256(sealed);
}

std::string module_file_name(const PassShader& shader) {
    // Eight hexadecimal digits and the closing zero byte.
    char options[9];
    // Version 1 and the fragment stage give 1 << 8 | 1, written as 00000101. With the stage in the
    // name, equal text used for two stages gets two files.
    std::snprintf(options, sizeof options, "%08x",
                  MODULE_FORMAT_VERSION << 8 | static_cast<std::uint32_t>(shader.stage));
    return hex(sha256(shader.source).substr(0, 8)) + "_" + options + ".spvc";
}

}  // namespace velmora::renderer
