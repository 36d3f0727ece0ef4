// Kelvo translator: the strict JSON scanner.
#include "kelvo_pack/support_json_scanner.h"

#include <cstdint>
#include <string>

namespace kelvo {
namespace {

// A recursive descent parser that reports a JSON document to a SAX handler as it reads, without
// building a tree. One cursor is shared by all methods: each starts at the first byte of its
// construct and leaves the cursor just past it. The first syntax error throws with its byte
// position, so the handler may already have received events for the part before it. The handler's
// return values are ignored, so it can stop the scan only by throwing.
class JsonScanner {
public:
    JsonScanner(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax) : at_(text.data()), end_(text.data() + text.size()), sax_(sax) {
        if (text.starts_with("\xEF\xBB\xBF")) at_ += 3;
    }

    void scan() {
        value(0);
        space();
        if (at_ != end_) fail("unexpected bytes after the document");
    }

private:
    // Bounds the recursion between value, object and array, and so the stack: 256 nested
    // containers pass and the 257th is refused.
    static constexpr int MAX_DEPTH = 256;

    [[noreturn]] void fail(const std::string& what) const {
        throw JsonSyntaxError(what + " at byte " + std::to_string(at_ - begin_()));
    }
    const char* begin_() const { return end_ - total_; }

    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    // The length is compared first so that the view never reaches past the end. What follows the
    // word is left to the caller: in "truex" the x is refused there.
    void literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
            fail("invalid literal");
        at_ += word.size();
    }

    void value(int depth) {
        space();
        if (at_ == end_) fail("unexpected end of the document");
        switch (*at_) {
        case '{': return object(depth + 1);
        case '[': return array(depth + 1);
        case '"': string(text_); sax_.string(text_); return;
        case 't': literal("true"); sax_.boolean(true); return;
        case 'f': literal("false"); sax_.boolean(false); return;
        case 'n': literal("null"); sax_.null(); return;
        // Takes every other byte, so stray punctuation is reported as an invalid number.
        default: number();
        }
    }

    void object(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        ++at_;
        // The library's marker for an element count that is not known in advance.
        sax_.start_object(static_cast<std::size_t>(-1));
        space();
        // An empty object is accepted only here. After a comma the loop demands a key, so a
        // trailing comma as in {"a":1,} is refused.
        if (at_ != end_ && *at_ == '}') {
            ++at_;
            sax_.end_object();
            return;
        }
        for (;;) {
            space();
            if (at_ == end_ || *at_ != '"') fail("expected a key");
            string(key_);
            // The buffer is no longer needed once the handler has the key, so nested objects can
            // reuse it while the value is scanned. Duplicate keys are reported as they come.
            sax_.key(key_);
            space();
            if (at_ == end_ || *at_ != ':') fail("expected ':'");
            ++at_;
            value(depth);
            space();
            if (at_ != end_ && *at_ == ',') {
                ++at_;
                continue;
            }
            if (at_ != end_ && *at_ == '}') {
                ++at_;
                sax_.end_object();
                return;
            }
            fail("expected ',' or '}'");
        }
    }

    void array(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        ++at_;
        sax_.start_array(static_cast<std::size_t>(-1));
        space();
        if (at_ != end_ && *at_ == ']') {
            ++at_;
            sax_.end_array();
            return;
        }
        for (;;) {
            // After a comma a value is required, so in [1,] the closing bracket reaches number()
            // and is refused.
            value(depth);
            space();
            if (at_ != end_ && *at_ == ',') {
                ++at_;
                continue;
            }
            if (at_ != end_ && *at_ == ']') {
                ++at_;
                sax_.end_array();
                return;
            }
            fail("expected ',' or ']'");
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // An integer that fits 64 bits is given as one; any other number (a
    // fraction, an exponent, or too large) as a floating-point value.
    void number() {
        const char* start = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_ || !digit(*at_)) fail("invalid number");
        std::uint64_t magnitude = 0;
        bool overflow = false;
        // A leading zero stands alone: "01" yields 0, and the 1 left over is refused by the
        // caller.
        if (*at_ == '0') {
            ++at_;
        } else {
            for (; at_ != end_ && digit(*at_); ++at_) {
                const unsigned d = static_cast<unsigned>(*at_ - '0');
                // Tests before multiplying whether the next digit still fits. With
                // 1844674407370955161 so far, a 5 gives exactly the 64-bit maximum and passes,
                // while a 6 sets the flag. The loop goes on to consume the remaining digits, but
                // the wrapped magnitude is then not used.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
                magnitude = magnitude * 10 + d;
            }
        }
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            integral = false;
            ++at_;
            if (at_ == end_ || !digit(*at_)) fail("invalid number");
            while (at_ != end_ && digit(*at_)) ++at_;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (at_ == end_ || !digit(*at_)) fail("invalid number");
            while (at_ != end_ && digit(*at_)) ++at_;
        }
        constexpr std::uint64_t LOWEST_MAGNITUDE = std::uint64_t{1} << 63;
        if (integral && !overflow && !negative) {
            sax_.number_unsigned(magnitude);
        } else if (integral && !overflow && magnitude <= LOWEST_MAGNITUDE) {
            // Negative numbers reach down to -2^63. That magnitude has no positive int64
            // counterpart to negate, so the minimum is given directly. "-0" arrives as the integer
            // 0.
            sax_.number_integer(magnitude == LOWEST_MAGNITUDE ? std::numeric_limits<std::int64_t>::min()
                                                              : -static_cast<std::int64_t>(magnitude));
        } else {
            // strtod needs a terminated string, which the scanned text need not be, hence the
            // copy. The handler also gets the number as it was written.
            sax_.number_float(std::strtod(std::string(start, at_).c_str(), nullptr), std::string(start, at_));
        }
    }

    // Starts after the "u" and consumes exactly four digits of either case, so "00e9" gives 0xE9.
    unsigned hex4() {
        if (end_ - at_ < 4) fail("invalid escape");
        unsigned value = 0;
        for (int i = 0; i < 4; ++i, ++at_) {
            const char c = *at_;
            const int d = digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) fail("invalid escape");
            value = value * 16 + static_cast<unsigned>(d);
        }
        return value;
    }

    // Each continuation byte carries six bits, and the lead byte shows the length. 0xE9 becomes C3
    // A9: 0xC0 | 3, then 0x80 | 0x29. The caller has already joined or refused surrogates.
    void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // The length of the well-formed UTF-8 sequence of more than one byte at
    // at_, or 0.
    std::size_t utf8_length() const {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(at_[i]); };
        const std::size_t left = static_cast<std::size_t>(end_ - at_);
        const unsigned char lead = byte(0);
        // The bound is tested before the byte is read, so a sequence cut off by the end of the
        // text counts as malformed. The default range is that of an ordinary continuation byte;
        // some leads narrow it for the second byte.
        const auto continuation = [&](std::size_t i, unsigned char low = 0x80, unsigned char high = 0xBF) {
            return i < left && byte(i) >= low && byte(i) <= high;
        };
        // C0 and C1 are left out because they could only encode ASCII in two bytes.
        if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
        // A second byte below A0 would be an overlong form of a code under 0x800.
        if (lead == 0xE0) return continuation(1, 0xA0) && continuation(2) ? 3 : 0;
        if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return continuation(1) && continuation(2) ? 3 : 0;
        // A second byte above 9F would encode a surrogate, D800 to DFFF.
        if (lead == 0xED) return continuation(1, 0x80, 0x9F) && continuation(2) ? 3 : 0;
        // A second byte below 90 would be an overlong form of a code under 0x10000.
        if (lead == 0xF0) return continuation(1, 0x90) && continuation(2) && continuation(3) ? 4 : 0;
        if (lead >= 0xF1 && lead <= 0xF3) return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
        // A second byte above 8F would go past 10FFFF, the last Unicode code point.
        if (lead == 0xF4) return continuation(1, 0x80, 0x8F) && continuation(2) && continuation(3) ? 4 : 0;
        return 0;
    }

    // Expects the cursor on the opening quote and replaces the content of out with the unescaped
    // text.
    void string(std::string& out) {
        out.clear();
        ++at_;
        for (;;) {
            // Plain ASCII is copied in whole runs. The run stops at a quote, a backslash, a
            // control character, a non-ASCII byte or the end, and the code below decides which.
            const char* run = at_;
            while (at_ != end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20 &&
                   static_cast<unsigned char>(*at_) < 0x80)
                ++at_;
            out.append(run, at_);
            if (at_ == end_) fail("unterminated string");
            const unsigned char c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return;
            }
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {
                const std::size_t length = utf8_length();
                if (length == 0) fail("invalid UTF-8 in a string");
                out.append(at_, length);
                at_ += length;
                continue;
            }
            ++at_;  // the backslash
            if (at_ == end_) fail("invalid escape");
            const char escape = *at_++;
            switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned code = hex4();
                // A low surrogate is valid only as the second half of a pair, which the next
                // branch consumes.
                if (code >= 0xDC00 && code <= 0xDFFF) fail("invalid escape");
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') fail("invalid escape");
                    at_ += 2;
                    const unsigned low = hex4();
                    if (low < 0xDC00 || low > 0xDFFF) fail("invalid escape");
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, code);
                break;
            }
            default: fail("invalid escape");
            }
        }
    }

    const char* at_;
    const char* end_;
    // Initialised after the two pointers, so it must stay declared below them, and before the
    // constructor body skips a byte-order mark. Error positions therefore count the mark: a bad
    // first byte after it is at byte 3.
    std::ptrdiff_t total_ = end_ - at_;
    nlohmann::json_sax<nlohmann::json>& sax_;
    std::string key_, text_;
};


}  // namespace

// The scanner keeps pointers into the text and a reference to the handler, both of which need to
// last only for this call.
void scan_json(std::string_view text, nlohmann::json_sax<nlohmann::json>& sax) { JsonScanner(text, sax).scan(); }

}  // namespace kelvo
