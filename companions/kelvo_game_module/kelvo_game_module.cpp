// The game module: the 3DS kernel services the titles of this package call.
// Services it does not know are refused with their number, which ends the
// title: a service that silently did nothing would let a title run on with
// wrong results.
#include <algorithm>
#include <chrono>
#include <new>
#include <string>

#include "kelvo_game_module.h"

namespace {

// Debug text kept per process; a title that writes more is cut off there.
constexpr std::size_t DEBUG_TEXT_LIMIT = 1 << 20;

enum Service : std::uint32_t {
    EXIT_PROCESS = 0x03,
    SLEEP_THREAD = 0x0A,
    GET_SYSTEM_TICK = 0x28,
    BREAK = 0x3C,
    OUTPUT_DEBUG_STRING = 0x3D,
};

// One title's run, created by open and freed by close. It starts as running with zero codes; stop
// records how the run ended, and outcome and debug_text read it back without changing it.
struct Session {
    KelvoGameProcess process;
    std::string debug;
    bool truncated = false;
    std::uint32_t outcome = KELVO_GAME_RUNNING;
    std::uint32_t exit_code = 0;
    std::uint32_t refused = 0;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// Records the ending first, then asks the runtime to leave the title through exit_kind, with r15
// as the address where it stopped.
void stop(Session& session, KelvoA32State* state, std::uint32_t outcome, std::uint32_t code) {
    session.outcome = outcome;
    session.exit_code = code;
    state->exit_kind = KELVO_EXIT_REQUESTED;
    state->exit_address = state->r[15];
}

void output_debug_string(Session& session, KelvoA32State* state) {
    const std::uint32_t address = state->r[0], length = state->r[1];
    if (length == 0) return;
    // The guest range must be checked before it is turned into a host pointer, because the append
    // below reads that memory directly.
    if (!session.process.readable(session.process.runtime, address, length)) {
        state->r[0] = 0xD8E007F7u;  // invalid address
        return;
    }
    // Never underflows, since no append exceeds the room left. With 1,048,570 bytes held, a
    // 10-byte write has room for 6: those 6 are kept, truncated is set and the title still gets 0.
    const std::size_t room = DEBUG_TEXT_LIMIT - session.debug.size();
    session.debug.append(reinterpret_cast<const char*>(session.process.memory + address), std::min<std::size_t>(room, length));
    session.truncated = session.truncated || length > room;
    state->r[0] = 0;
}

void* open(const KelvoGameProcess* process) {
    // Running out of memory gives null rather than an exception across the C interface. The
    // process description is copied, but the memory and runtime pointers in it must stay valid for
    // as long as the session is used.
    Session* session = new (std::nothrow) Session{};
    if (session != nullptr) session->process = *process;
    return session;
}

void close(void* session) { delete static_cast<Session*>(session); }

void svc(void* opaque, KelvoA32State* state, std::uint32_t number) {
    Session& session = *static_cast<Session*>(opaque);
    switch (number) {
    case EXIT_PROCESS:
        return stop(session, state, KELVO_GAME_EXITED, state->r[0]);
    case SLEEP_THREAD:
        state->r[0] = 0;
        return;
    case GET_SYSTEM_TICK: {
        // The ARM11's 268,111,856 Hz system tick since the process started.
        const auto elapsed = std::chrono::steady_clock::now() - session.started;
        // The product is taken in floating point because in signed 64-bit integers it would
        // overflow after about 34 seconds.
        const auto ticks = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() * 268111856.0 / 1e9);
        // The 64-bit count is returned in two registers, low word first. After 20 seconds it is
        // 5,362,237,120, so r0 gets 1,067,269,824 and r1 gets 1.
        state->r[0] = static_cast<std::uint32_t>(ticks);
        state->r[1] = static_cast<std::uint32_t>(ticks >> 32);
        return;
    }
    case BREAK:
        return stop(session, state, KELVO_GAME_BREAK, state->r[0]);
    case OUTPUT_DEBUG_STRING:
        return output_debug_string(session, state);
    default:
        session.refused = number;
        return stop(session, state, KELVO_GAME_REFUSED, 0);
    }
}

std::uint32_t read_tls(void* opaque, KelvoA32State*) { return static_cast<Session*>(opaque)->process.thread_pointer; }

std::uint32_t outcome(const void* opaque, std::uint32_t* exit_code, std::uint32_t* refused_service) {
    const Session& session = *static_cast<const Session*>(opaque);
    *exit_code = session.exit_code;
    *refused_service = session.refused;
    return session.outcome;
}

// The text stays owned by the session: the pointer holds only until the next debug output or
// close. Use the length, as the title's bytes may include zeros.
const char* debug_text(const void* opaque, std::size_t* length, int* truncated) {
    const Session& session = *static_cast<const Session*>(opaque);
    *length = session.debug.size();
    *truncated = session.truncated;
    return session.debug.data();
}

// Filled by position, so the order must match the fields of KelvoGameModule.
const KelvoGameModule MODULE = {KELVO_GAME_MODULE_ABI, "kelvo_game_module", open, close, svc, read_tls, outcome, debug_text};

}  // namespace

extern "C" __attribute__((visibility("default"))) const KelvoGameModule* kelvo_game_module_query(std::uint32_t abi_version) {
    // Only an exact version match gets the table; a newer or older caller gets null.
    return abi_version == KELVO_GAME_MODULE_ABI ? &MODULE : nullptr;
}
