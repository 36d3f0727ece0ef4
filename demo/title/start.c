/* Entry point and the title's view of the system: inputs come from the
 * configuration memory and the shared page that the kernel maps into every
 * process; the result leaves through supervisor calls. */
#include "demo.h"

#define CONFIG_MEMORY 0x1FF80000u
#define SHARED_PAGE 0x1FF81000u

static u32 read_word(u32 address)
{
    return *(const volatile u32 *)address;
}

static u8 read_byte(u32 address)
{
    return *(const volatile u8 *)address;
}

/* svcOutputDebugString: r0 = text, r1 = length. */
void debug_output(const char *text, size_t length)
{
    register const char *r0 __asm__("r0") = text;
    register size_t r1 __asm__("r1") = length;
    __asm__ volatile("svc 0x3D" : "+r"(r0), "+r"(r1) : : "r2", "r3", "r12", "memory");
}

/* svcExitProcess, with the title's result left in r0 for the observer. */
__attribute__((noreturn)) static void exit_process(u32 result)
{
    register u32 r0 __asm__("r0") = result;
    for (;;)
        __asm__ volatile("svc 0x03" : : "r"(r0) : "memory");
}

/* The first instruction of the text segment (the linker script puts
 * .text.start first). The kernel has set sp to the top of the main stack and
 * r0 to the main thread's argument: the number of extra work rounds (0 on a
 * console; benchmarks ask for more). */
__attribute__((section(".text.start"), noreturn)) void _start(u32 rounds)
{
    u32 app_memory = read_word(CONFIG_MEMORY + 0x40);
    u32 memory_mode = read_word(CONFIG_MEMORY + 0x30);
    u32 running_hw = read_byte(SHARED_PAGE + 0x04);
    u32 result = demo_run(app_memory, memory_mode, running_hw, rounds);
    debug_output(demo_report, str_length(demo_report));
    exit_process(result);
}
