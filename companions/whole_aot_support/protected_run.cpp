// The protected run: translated code touches guest memory without checks, so
// an access to an unmapped guest address is a host memory fault inside the
// reserved range. The fault handler recognises those, records the guest
// address and jumps back to the run's start; any other fault goes on to the
// handler that was there before (or the default action).
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <ucontext.h>

#include <cstring>

#include "kelvo_native_a32_vfp_ops.h"
#include "kelvo_native_whole_aot_runtime.h"

namespace {

struct ActiveRun {
    KelvoA32State* state;
    sigjmp_buf resume;
    std::uint32_t address;
    std::uint32_t write;
};

thread_local ActiveRun* active_run = nullptr;

struct sigaction previous_segv, previous_bus;
pthread_once_t install_once = PTHREAD_ONCE_INIT;

void pass_on(int signal, siginfo_t* info, void* context) {
    const struct sigaction& previous = signal == SIGSEGV ? previous_segv : previous_bus;
    if (previous.sa_flags & SA_SIGINFO) {
        if (previous.sa_sigaction != nullptr) return previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        return previous.sa_handler(signal);
    }
    // Default action: returning re-runs the access, which now ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
}

void on_fault(int signal, siginfo_t* info, void* context) {
    ActiveRun* run = active_run;
    const auto* address = static_cast<const std::uint8_t*>(info->si_addr);
    if (run != nullptr && address >= run->state->memory && address < run->state->memory + KELVO_GUEST_RESERVED_BYTES) {
        // Beyond 4 GiB is the guard: an access that straddled the top.
        run->address = static_cast<std::uint32_t>(static_cast<std::size_t>(address - run->state->memory));
#if defined(__x86_64__)
        run->write = (static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
        run->write = 0;
#endif
        siglongjmp(run->resume, 1);
    }
    pass_on(signal, info, context);
}

void install_handlers() {
    struct sigaction action {};
    action.sa_sigaction = on_fault;
    action.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous_segv);
    sigaction(SIGBUS, &action, &previous_bus);
}

}  // namespace

extern "C" void kelvo_whole_aot_run_protected(KelvoA32State* state, void (*run_loop)(KelvoA32State*)) {
    pthread_once(&install_once, install_handlers);
    ActiveRun run{};
    run.state = state;
    ActiveRun* const outer = active_run;
    // A fault leaves translated code inside its floating-point environment.
    std::fenv_t caller;
    std::fegetenv(&caller);
    if (sigsetjmp(run.resume, 1) == 0) {
        active_run = &run;
        run_loop(state);
        active_run = outer;
        return;
    }
    active_run = outer;
    kelvo_a32::fp_fold(state->fpscr);
    std::fesetenv(&caller);
    state->exit_kind = KELVO_EXIT_GUEST_FAULT;
    state->exit_address = run.address;
    if (state->callbacks != nullptr && state->callbacks->guest_fault != nullptr)
        state->callbacks->guest_fault(state, run.address, run.write);
}
