// Structural builder: peak memory and time on a large generated A32 text.
//
// The text is made of `--functions` functions shaped like compiled code:
// prologue, a literal load, a bounded jump table over a few cases that call
// other functions, an epilogue, a literal pool; every seventh function ends
// in a call that does not return followed by its pool. The figures are the
// builder's peak resident memory above the process's before it ran, as a
// ratio to the text size (the reference, measured in the same run), the
// size of the written document per text byte, and the time per megabyte.
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "whole_aot_program.h"

namespace {

constexpr std::uint32_t BASE = 0x00100000;

std::uint32_t branch(std::uint32_t cond_op, std::uint32_t from, std::uint32_t to) {
    return cond_op | (((to - from - 8) >> 2) & 0x00FFFFFFu);
}

// Appends one function at the end of `words`; `callees` are the entries of
// functions it may call.
void append_function(std::vector<std::uint32_t>& words, std::uint32_t index, std::uint32_t abort_entry,
                     const std::vector<std::uint32_t>& callees) {
    const std::uint32_t start = BASE + 4 * static_cast<std::uint32_t>(words.size());
    const std::uint32_t cases = 4;
    auto at = [&](std::uint32_t n) { return start + 4 * n; };
    // 0 push; 1 ldr r2, pool; 2 cmp r0, #3; 3 bhi default; 4 adr r1, table; 5 ldr pc, [r1, r0, lsl #2]
    // 6..9 table; 10.. cases of three words; default; end; pool
    const std::uint32_t first_case = 6 + cases, default_at = first_case + 3 * cases, end_at = default_at + 1;
    const bool noreturn = index % 7 == 3;
    const std::uint32_t pool_at = end_at + 1;
    words.push_back(0xE92D4010);                                             // push {r4, lr}
    words.push_back(0xE59F2000 | (4 * (pool_at - 3)));                       // ldr r2, [pc, #..]
    words.push_back(0xE3500000 | (cases - 1));                               // cmp r0, #3
    words.push_back(branch(0x8A000000, at(3), at(default_at)));              // bhi default
    words.push_back(0xE28F1000);                                             // add r1, pc, #0
    words.push_back(0xE791F100);                                             // ldr pc, [r1, r0, lsl #2]
    for (std::uint32_t c = 0; c < cases; ++c) words.push_back(at(first_case + 3 * c));
    for (std::uint32_t c = 0; c < cases; ++c) {
        const std::uint32_t here = first_case + 3 * c;
        words.push_back(branch(0xEB000000, at(here), callees[(index * 5 + c) % callees.size()]));  // bl
        words.push_back(0xE0800002);                                                          // add r0, r0, r2
        words.push_back(branch(0xEA000000, at(here + 2), at(end_at)));                        // b end
    }
    words.push_back(0xE3A00000);  // default: mov r0, #0
    // end: pop {r4, pc}, or a call that does not return right before the pool
    words.push_back(noreturn ? branch(0xEB000000, at(end_at), abort_entry) : 0xE8BD8010);
    words.push_back(0xEB000000 | index);  // the pool: reads as a call
}

class CountingBuffer : public std::streambuf {
public:
    std::size_t bytes = 0;

protected:
    int overflow(int c) override {
        ++bytes;
        return c;
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        bytes += static_cast<std::size_t>(n);
        return n;
    }
};

long peak_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t functions = 40000;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--functions") == 0) functions = static_cast<std::uint32_t>(std::atol(argv[i + 1]));
    }
    // abort: b .
    std::vector<std::uint32_t> words{0xEAFFFFFE};
    std::vector<std::uint32_t> entries{BASE + 4};
    // Every function has 25 words.
    for (std::uint32_t i = 1; i < functions; ++i) entries.push_back(entries.back() + 4 * 25);
    for (std::uint32_t i = 0; i < functions; ++i) append_function(words, i, BASE, entries);
    std::vector<std::uint8_t> code(words.size() * 4);
    std::memcpy(code.data(), words.data(), code.size());

    kelvo::whole_aot_program::ProgramInputs inputs;
    inputs.code = code;
    inputs.base = BASE;
    inputs.entries.push_back({BASE + 4, "first"});

    const long before = peak_kib();
    CountingBuffer sink;
    std::ostream out(&sink);
    const auto started = std::chrono::steady_clock::now();
    kelvo::whole_aot_program::write_program(inputs, out);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const long after = peak_kib();
    const double text_mib = static_cast<double>(code.size()) / (1024.0 * 1024.0);
    const double builder_mib = static_cast<double>(after - before) / 1024.0;
    std::printf("structural builder: %u functions, %.2f MiB of text\n", functions, text_mib);
    std::printf("  peak memory above the start: %.1f MiB = %.1f x the text (process peak %.1f MiB)\n", builder_mib,
                builder_mib / text_mib, static_cast<double>(after) / 1024.0);
    std::printf("  document: %.2f MiB = %.2f bytes per text byte\n", static_cast<double>(sink.bytes) / (1024.0 * 1024.0),
                static_cast<double>(sink.bytes) / static_cast<double>(code.size()));
    std::printf("  time: %.2f s = %.2f s per MiB of text\n", seconds, seconds / text_mib);
    return sink.bytes > 0 ? 0 : 1;
}
