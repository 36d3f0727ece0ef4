/* The work of the demo title. Everything starts from three inputs read at
 * run time, so none of it can be folded away by the compiler; each stage
 * feeds a running checksum, and the result is that checksum. */
#include "demo.h"

/* Each stage stays a function of its own, so the title has a real call graph. */
#define NOINLINE __attribute__((noinline))

/* Valid as a string once demo_run has returned; each run starts it again from empty. */
char demo_report[96];

/* Mutable state with initial values: lands in the data segment. */
static u32 rng_state = 0x2545F491u;
/* memory_work reads the first six entries, and demo_run changes one entry as its last step, so a
   second run in the same process sees different values. */
static s32 history[8] = {3, 1, 4, 1, 5, 9, 2, 6};

/* Zero-initialised state: lands in .bss. */
static u32 crc_table[256];
static u8 scratch[512];
static s32 numbers[32];

/* The state advances with each call, so the number and order of calls are part of the result. A
   zero state would yield zeros from then on; a nonzero state never turns into zero. */
NOINLINE static u32 next_random(void)
{
    /* xorshift32 */
    u32 x = rng_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    rng_state = x;
    return x;
}

/* Must run before the first crc32_update. Each entry is its index pushed through eight bit steps:
   128 is shifted down to 1 in seven steps, and the eighth makes crc_table[128] 0xEDB88320. */
NOINLINE static void build_crc_table(void)
{
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[i] = c;
    }
}

NOINLINE static u32 crc32_update(u32 crc, const void *data, size_t n)
{
    const u8 *p = data;
    /* Inverting on entry and exit lets calls be chained: passing the previous result continues the
       same CRC, and n = 0 returns it unchanged. */
    crc = ~crc;
    while (n--)
        crc = crc_table[(crc ^ *p++) & 0xFFu] ^ (crc >> 8);
    return ~crc;
}

/* --- Calls through a table of function pointers (kept in rodata). --- */

/* Wrapping arithmetic, as the hardware does it (signed overflow is undefined in C). */
static s32 op_add(s32 a, s32 b) { return (s32)((u32)a + (u32)b); }
static s32 op_sub(s32 a, s32 b) { return (s32)((u32)a - (u32)b); }
static s32 op_mul(s32 a, s32 b) { return (s32)((u32)a * (u32)b); }
static s32 op_div(s32 a, s32 b)
{
    if (b == 0)
        return a;
    /* Dividing the smallest s32 by -1 would overflow, so this case is negated in unsigned
       arithmetic, where it wraps. */
    if (b == -1)
        return (s32)(0u - (u32)a);
    return a / b;
}
/* The remainder is unsigned: -1 with divisor 10 is 4294967295 % 10, which gives 5. */
static s32 op_mod(s32 a, s32 b) { return b ? (s32)((u32)a % (u32)b) : 0; }
static s32 op_rotl(s32 a, s32 b)
{
    u32 n = (u32)b & 31u;
    /* The second mask matters for n = 0, where a shift by 32 would be undefined; both halves are
       then the value itself. */
    return (s32)(((u32)a << n) | ((u32)a >> ((32u - n) & 31u)));
}
static s32 op_min(s32 a, s32 b) { return a < b ? a : b; }
static s32 op_max(s32 a, s32 b) { return a > b ? a : b; }

typedef s32 (*binary_op)(s32, s32);
/* Exactly eight entries, because fold_with_table picks one with three bits. */
static binary_op const OPERATIONS[8] = {op_add, op_sub, op_mul, op_div, op_mod, op_rotl, op_min, op_max};

NOINLINE static s32 fold_with_table(const s32 *values, int count, u32 selector)
{
    s32 acc = values[0];
    for (int i = 1; i < count; ++i) {
        /* The selector holds ten 3-bit fields, and the index starts over after ten: i = 1 and i =
           11 both shift by 3, i = 10 by 0. XOR with i makes the position count as well. */
        binary_op op = OPERATIONS[(selector >> (i % 10 * 3)) & 7u];
        acc = op(acc, values[i]) ^ i;
    }
    return acc;
}

/* --- A little stack machine, interpreted through a switch. --- */

enum {
    /* The order fixes the encoding, since interpret decodes a byte as its remainder modulo 10. */
    OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_NEG, OP_SHL, OP_XOR, OP_HALT
};

/* Any byte sequence is a valid program: an instruction that lacks operands or room does nothing.
   This lets demo_run feed it random bytes. */
NOINLINE static s32 interpret(const u8 *code, size_t length, s32 input)
{
    s32 stack[16];
    int top = 0;
    stack[top++] = input;
    for (size_t pc = 0; pc < length; ++pc) {
        u8 op = code[pc];
        s32 a, b;
        switch (op % 10u) {
        case OP_PUSH:
            /* On a full stack the operand is not consumed, so the next byte runs as an
               instruction. A push in the last byte wraps around to code[0] for its operand, and
               the loop then ends. */
            if (top < 16)
                stack[top++] = (s32)code[++pc % length];
            break;
        case OP_ADD:
        case OP_SUB:
        case OP_MUL:
        case OP_XOR:
            if (top < 2)
                break;
            /* The top is the right operand: 7 below 5 with OP_SUB gives 2. */
            b = stack[--top];
            a = stack[--top];
            stack[top++] = op % 10u == OP_ADD   ? op_add(a, b)
                            : op % 10u == OP_SUB ? op_sub(a, b)
                            : op % 10u == OP_MUL ? op_mul(a, b)
                                                 : a ^ b;
            break;
        case OP_DUP:
            if (top > 0 && top < 16) {
                stack[top] = stack[top - 1];
                ++top;
            }
            break;
        case OP_SWAP:
            if (top >= 2) {
                a = stack[top - 1];
                stack[top - 1] = stack[top - 2];
                stack[top - 2] = a;
            }
            break;
        case OP_NEG:
            if (top > 0)
                stack[top - 1] = op_sub(0, stack[top - 1]);
            break;
        case OP_SHL:
            /* The shift count comes from bits 4 to 6 of the instruction byte itself: 0x57 is 87,
               so it decodes as OP_SHL and shifts by 5. */
            if (top > 0)
                stack[top - 1] = (s32)((u32)stack[top - 1] << ((code[pc] >> 4) & 7u));
            break;
        case OP_HALT:
            return top ? stack[top - 1] : 0;
        }
    }
    return top ? stack[top - 1] : 0;
}

/* --- Floating point: single and double precision on the VFP. --- */

NOINLINE static double newton_sqrt(double x)
{
    if (x <= 0.0)
        return 0.0;
    double guess = x > 1.0 ? x * 0.5 : 1.0;
    /* A fixed number of steps keeps the work the same for every input. For 16 the guesses run 8,
       5, 4.1, about 4.001. */
    for (int i = 0; i < 20; ++i)
        guess = 0.5 * (guess + x / guess);
    return guess;
}

NOINLINE static u32 float_work(u32 seed)
{
    double sum = 0.0;
    float wave = 0.0f;
    for (u32 i = 1; i <= 64; ++i) {
        double x = (double)((seed >> (i & 15u)) & 0xFFu) + (double)i * 0.25;
        sum += newton_sqrt(x) - __builtin_sqrt(x) * 0.5;
        /* The divisor is between 1 and 4, so it can't be zero. */
        wave = wave * 0.75f + (float)(i & 7u) / (1.0f + (float)(seed & 3u));
    }
    /* A tiny Mandelbrot row: iteration counts depend on the seed. */
    u32 escape = 0;
    for (int column = 0; column < 16; ++column) {
        float cr = -2.0f + (float)column * 0.1875f + (float)(seed & 7u) * 0.01f;
        float ci = (float)((seed >> 3) & 15u) * 0.0625f - 0.5f;
        float zr = 0.0f, zi = 0.0f;
        int n = 0;
        while (n < 32 && zr * zr + zi * zi < 4.0f) {
            /* The new real part waits in t because the next line still needs the old zr. */
            float t = zr * zr - zi * zi + cr;
            zi = 2.0f * zr * zi + ci;
            zr = t;
            ++n;
        }
        /* n is between 0 and 32, so it fits one base-33 digit; the sum wraps over the 16 columns. */
        escape = escape * 33u + (u32)n;
    }
    return (u32)(s32)(sum * 1024.0) ^ (u32)(wave * 4096.0f) ^ escape;
}

/* --- Sorting through a comparison callback. --- */

typedef int (*compare_fn)(s32, s32);

static int ascending(s32 a, s32 b) { return a < b ? -1 : a > b; }
static int descending(s32 a, s32 b) { return ascending(b, a); }

NOINLINE static void insertion_sort(s32 *values, int count, compare_fn compare)
{
    for (int i = 1; i < count; ++i) {
        s32 key = values[i];
        int j = i - 1;
        /* The bound is tested first so that values[-1] is not read. Only strictly greater elements
           move, which keeps equal ones in order. */
        while (j >= 0 && compare(values[j], key) > 0) {
            values[j + 1] = values[j];
            --j;
        }
        values[j + 1] = key;
    }
}

/* --- Memory copies and strings. --- */

struct record {
    u32 id;
    s32 values[6];
    char label[16];
};

NOINLINE static u32 memory_work(u32 seed)
{
    struct record a, b;
    /* The whole record goes into the CRC, so label bytes beyond the text need a defined value. */
    memset(&a, 0, sizeof a);
    a.id = seed;
    for (int i = 0; i < 6; ++i)
        a.values[i] = op_mul(history[i], (s32)(seed >> i));
    memcpy(a.label, "record-", 8);
    /* Starts on the NUL copied with "record-" and replaces it. */
    format_hex(a.label + 7, seed & 0xFFFFu);
    b = a; /* a struct copy */
    memmove(scratch + 3, &b, sizeof b);
    memmove(scratch + 1, scratch + 3, sizeof b); /* overlapping, downwards */
    memmove(scratch + 9, scratch + 1, sizeof b); /* overlapping, upwards */
    /* The length reaches from scratch[0] to the end of the last copy. A correct move makes memcmp
       return 0, which leaves the CRC as it is. */
    return crc32_update(0, scratch, sizeof b + 9) ^ (u32)memcmp(scratch + 9, &b, sizeof b);
}

NOINLINE static u32 string_work(u32 seed, char *out)
{
    char word[40];
    char number[16];
    word[0] = '\0';
    str_append(word, "kelvo demo ");
    /* Gives a number from -50000 to 49999. */
    format_decimal(number, (s32)(seed % 100000u) - 50000);
    str_append(word, number);
    u32 upper = to_upper_count(word);
    s32 back = parse_decimal(number, 0);
    str_reverse(word);
    int order = str_compare(word, "OMED OVLEK");
    str_append(out, "demo ");
    str_append(out, number);
    /* Only the sign of the comparison counts, not its size. */
    return upper * 131u + (u32)back + (u32)(order > 0) + str_length(word);
}

u32 demo_run(u32 seed_a, u32 seed_b, u32 seed_c, u32 rounds)
{
    u32 seed = seed_a ^ (seed_b * 0x9E3779B1u) ^ (seed_c << 16);
    /* The state carries over from an earlier call, so equal inputs give equal results only from
       the same starting state. */
    rng_state ^= seed;
    build_crc_table();

    /* Integer work: random numbers, the operation table and division. */
    for (int i = 0; i < 32; ++i)
        numbers[i] = (s32)(next_random() % 2000u) - 1000;
    u32 checksum = crc32_update(0, numbers, sizeof numbers);
    /* The selector is drawn after the 32 numbers; moving the call would change the checksum. */
    s32 folded = fold_with_table(numbers, 32, next_random());
    checksum = crc32_update(checksum, &folded, sizeof folded);

    insertion_sort(numbers, 32, (seed & 1u) ? ascending : descending);
    checksum = crc32_update(checksum, numbers, sizeof numbers);

    u8 program[24];
    for (int i = 0; i < 24; ++i)
        program[i] = (u8)next_random();
    s32 interpreted = interpret(program, sizeof program, (s32)seed);
    checksum ^= (u32)interpreted;

    /* The workload: each round sorts, interprets, checksums and computes anew. */
    for (u32 round = 0; round < rounds; ++round) {
        /* Depends on the checksum so far, so no round can be computed without the ones before it. */
        u32 round_seed = checksum + round;
        for (int i = 0; i < 32; ++i)
            numbers[i] = (s32)(next_random() % 2000u) - 1000;
        insertion_sort(numbers, 32, (round_seed & 1u) ? ascending : descending);
        checksum = crc32_update(checksum, numbers, sizeof numbers);
        for (int i = 0; i < 24; ++i)
            program[i] = (u8)next_random();
        checksum ^= (u32)interpret(program, sizeof program, (s32)round_seed);
        checksum += float_work(round_seed);
    }

    checksum += float_work(seed);
    checksum ^= memory_work(checksum);

    demo_report[0] = '\0';
    checksum += string_work(seed, demo_report);
    /* The returned pointer is where the digits go, and they show the same checksum that is
       returned. */
    char *end = str_append(demo_report, " result ");
    format_hex(end, checksum);
    str_append(demo_report, "\n");
    history[seed & 7u] = op_add(history[seed & 7u], (s32)checksum);
    return checksum;
}
