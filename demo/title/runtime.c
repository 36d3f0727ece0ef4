/* The few library routines the title needs, written out because it links
 * against nothing: memory and string helpers, number formatting and the EABI
 * division helpers that ARMv6 lacks in hardware. */
#include "demo.h"

void *memcpy(void *dst, const void *src, size_t n)
{
    u8 *d = dst;
    const u8 *s = src;
    /* Word copies when both sides are aligned; the bytes left go one by one. */
    if ((((uptr)d | (uptr)s) & 3u) == 0) {
        for (; n >= 4; n -= 4, d += 4, s += 4)
            *(u32 *)d = *(const u32 *)s;
    }
    while (n--)
        *d++ = *s++;
    return dst;
}

void *memmove(void *dst, const void *src, size_t n)
{
    u8 *d = dst;
    const u8 *s = src;
    if (d == s || n == 0)
        return dst;
    if (d < s || d >= s + n)
        return memcpy(dst, src, n);
    /* Overlap with the destination above the source: copy backwards. */
    while (n--)
        d[n] = s[n];
    return dst;
}

void *memset(void *dst, int value, size_t n)
{
    u8 *d = dst;
    while (n--)
        *d++ = (u8)value;
    return dst;
}

int memcmp(const void *a, const void *b, size_t n)
{
    const u8 *x = a;
    const u8 *y = b;
    for (; n; --n, ++x, ++y) {
        if (*x != *y)
            return *x < *y ? -1 : 1;
    }
    return 0;
}

/* The compiler lowers struct copies and clears to these EABI names. */
void __aeabi_memcpy(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
void __aeabi_memcpy4(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
void __aeabi_memcpy8(void *dst, const void *src, size_t n) { memcpy(dst, src, n); }
void __aeabi_memmove(void *dst, const void *src, size_t n) { memmove(dst, src, n); }
void __aeabi_memset(void *dst, size_t n, int value) { memset(dst, value, n); }
void __aeabi_memclr(void *dst, size_t n) { memset(dst, 0, n); }
void __aeabi_memclr4(void *dst, size_t n) { memset(dst, 0, n); }
void __aeabi_memclr8(void *dst, size_t n) { memset(dst, 0, n); }

/* Unsigned division by shift and subtract; quotient in the low word and
 * remainder in the high word, which the hard-float EABI returns in r0:r1. */
u64 __aeabi_uidivmod(u32 numerator, u32 denominator)
{
    u32 quotient = 0;
    u32 remainder = 0;
    if (denominator == 0)
        return 0;
    for (int bit = 31; bit >= 0; --bit) {
        remainder = (remainder << 1) | ((numerator >> bit) & 1u);
        if (remainder >= denominator) {
            remainder -= denominator;
            quotient |= 1u << bit;
        }
    }
    return (u64)quotient | ((u64)remainder << 32);
}

u32 __aeabi_uidiv(u32 numerator, u32 denominator)
{
    return (u32)__aeabi_uidivmod(numerator, denominator);
}

u64 __aeabi_idivmod(s32 numerator, s32 denominator)
{
    u32 n = numerator < 0 ? 0u - (u32)numerator : (u32)numerator;
    u32 d = denominator < 0 ? 0u - (u32)denominator : (u32)denominator;
    u64 both = __aeabi_uidivmod(n, d);
    u32 quotient = (u32)both;
    u32 remainder = (u32)(both >> 32);
    if ((numerator < 0) != (denominator < 0))
        quotient = 0u - quotient;
    if (numerator < 0)
        remainder = 0u - remainder;
    return (u64)quotient | ((u64)remainder << 32);
}

s32 __aeabi_idiv(s32 numerator, s32 denominator)
{
    return (s32)(u32)__aeabi_idivmod(numerator, denominator);
}

size_t str_length(const char *s)
{
    size_t n = 0;
    while (s[n])
        ++n;
    return n;
}

char *str_append(char *dst, const char *src)
{
    size_t at = str_length(dst);
    size_t n = str_length(src);
    memcpy(dst + at, src, n + 1);
    return dst + at + n;
}

int str_compare(const char *a, const char *b)
{
    while (*a && *a == *b) {
        ++a;
        ++b;
    }
    return (int)(u8)*a - (int)(u8)*b;
}

static const char HEX_DIGITS[] = "0123456789abcdef";

/* "0x" and eight digits; gives the end of the text. */
char *format_hex(char *dst, u32 value)
{
    *dst++ = '0';
    *dst++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4)
        *dst++ = HEX_DIGITS[(value >> shift) & 0xFu];
    *dst = '\0';
    return dst;
}

char *format_decimal(char *dst, s32 value)
{
    char digits[12];
    int count = 0;
    u32 magnitude = value < 0 ? 0u - (u32)value : (u32)value;
    do {
        digits[count++] = (char)('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude);
    if (value < 0)
        *dst++ = '-';
    while (count)
        *dst++ = digits[--count];
    *dst = '\0';
    return dst;
}

s32 parse_decimal(const char *s, const char **end)
{
    int negative = 0;
    s32 value = 0;
    if (*s == '-') {
        negative = 1;
        ++s;
    }
    while (*s >= '0' && *s <= '9')
        value = value * 10 + (*s++ - '0');
    if (end)
        *end = s;
    return negative ? -value : value;
}

void str_reverse(char *s)
{
    size_t n = str_length(s);
    for (size_t i = 0; i < n / 2; ++i) {
        char t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
}

/* Upper-cases ASCII letters in place and counts the ones it changed. */
u32 to_upper_count(char *s)
{
    u32 changed = 0;
    for (; *s; ++s) {
        if (*s >= 'a' && *s <= 'z') {
            *s = (char)(*s - 'a' + 'A');
            ++changed;
        }
    }
    return changed;
}
