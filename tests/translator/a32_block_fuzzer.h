// Random valid A32 + VFPv2 instruction blocks, random guest states, and the
// two ways of running a block from a state: Unicorn's ARM11 MPCore and the
// generator's C++ compiled for the host. Used by the differential test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kelvo_aot_architectural_state.h"

struct uc_struct;

namespace kelvo::testing {

// Guest layout of a block run: each block has its own code address (so the
// emulator's translation cache never sees changed code) and all share one
// scratch region for loads and stores.
inline constexpr std::uint32_t CODE_BASE = 0x01000000;
inline constexpr std::uint32_t CODE_SIZE = 0x01000000;
inline constexpr std::uint32_t SCRATCH_BASE = 0x00200000;
inline constexpr std::uint32_t SCRATCH_SIZE = 0x2000;

struct GuestSnapshot {
    std::uint32_t r[16] = {};
    std::uint32_t n = 0, z = 0, c = 0, v = 0, q = 0, ge = 0;
    std::uint32_t fpscr = 0;
    std::uint32_t s[32] = {};
    std::uint32_t tpidrurw = 0, tpidruro = 0;  // CP15 c13 thread ID registers
    std::vector<std::uint8_t> scratch;
};

// Differences between two snapshots as text ("r3: 0x.. vs 0x.."), empty
// when they agree.
std::string compare_snapshots(const GuestSnapshot& native, const GuestSnapshot& reference);

// A block of about `groups` instruction groups (a memory access comes with
// the instructions that set up its base), words only.
std::vector<std::uint32_t> random_block(std::mt19937_64& rng, int groups);

GuestSnapshot random_state(std::mt19937_64& rng);

// A run of unconditional VFP arithmetic of one precision on d0-d3 or s0-s7,
// with a state whose values there lie in and around the group window of
// the generated code (|x| from 2^-W to 2^W, W 64 for doubles and 32 for
// singles), some of them equal or opposite so that sums cancel.
struct BlockAndState {
    std::vector<std::uint32_t> block;
    GuestSnapshot state;
};
BlockAndState random_vfp_run(std::mt19937_64& rng);

class UnicornRunner {
public:
    UnicornRunner();
    ~UnicornRunner();
    UnicornRunner(const UnicornRunner&) = delete;
    UnicornRunner& operator=(const UnicornRunner&) = delete;
    // Writes the block at `address`, runs it from `state` to its end; an
    // empty string or Unicorn's error.
    std::string run(std::uint32_t address, const std::vector<std::uint32_t>& words, GuestSnapshot& state);
    // The FPSCR as the emulator keeps it after writing `value`.
    std::uint32_t normalise_fpscr(std::uint32_t value);

private:
    ::uc_struct* uc_ = nullptr;
};

// A reserved 4 GiB host range standing for the guest address space, with
// the code and scratch regions mapped.
class NativeGuestMemory {
public:
    NativeGuestMemory();
    ~NativeGuestMemory();
    NativeGuestMemory(const NativeGuestMemory&) = delete;
    NativeGuestMemory& operator=(const NativeGuestMemory&) = delete;
    std::uint8_t* base() const { return base_; }
    // Makes [address, address + size) readable and writable (page-rounded).
    void map(std::uint32_t address, std::uint32_t size);
    void write_code(std::uint32_t address, const std::vector<std::uint32_t>& words);
    // Runs `function` from `state`.
    void run(KelvoA32Function function, GuestSnapshot& state);

private:
    std::uint8_t* base_ = nullptr;
};

// Compiles generated C++ units (at most four compilers at a time) with
// clang++ and strict floating point, links them into `directory`/name.so and
// loads it; throws with the compiler's diagnostics on failure. The handle
// closes with the object.
class GeneratedLibrary {
public:
    GeneratedLibrary(const std::filesystem::path& directory, const std::vector<std::filesystem::path>& units,
                     const std::vector<std::filesystem::path>& include_directories, const std::string& optimisation);
    ~GeneratedLibrary();
    GeneratedLibrary(const GeneratedLibrary&) = delete;
    GeneratedLibrary& operator=(const GeneratedLibrary&) = delete;
    void* symbol(const std::string& name) const;

private:
    void* handle_ = nullptr;
};

}  // namespace kelvo::testing
