/* The demo title: a small freestanding A32 program for the 3DS application
 * processor. Shared declarations of its three translation units. */
#ifndef KELVO_DEMO_H
#define KELVO_DEMO_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned short u16;
typedef unsigned char u8;
typedef unsigned long long u64;
typedef unsigned int size_t;
typedef __UINTPTR_TYPE__ uptr;

/* runtime.c: what a C library would give. */
void *memcpy(void *dst, const void *src, size_t n);
void *memmove(void *dst, const void *src, size_t n);
void *memset(void *dst, int value, size_t n);
int memcmp(const void *a, const void *b, size_t n);
size_t str_length(const char *s);
char *str_append(char *dst, const char *src);
int str_compare(const char *a, const char *b);
char *format_hex(char *dst, u32 value);
char *format_decimal(char *dst, s32 value);
s32 parse_decimal(const char *s, const char **end);
void str_reverse(char *s);
u32 to_upper_count(char *s);

/* demo.c: the work. */
/* `rounds` repeats the sorting, interpreter, checksum and VFP stages as a
 * workload; with 0 the result is that of the title's single pass. */
u32 demo_run(u32 seed_a, u32 seed_b, u32 seed_c, u32 rounds);
extern char demo_report[96];

/* start.c: supervisor calls. */
void debug_output(const char *text, size_t length);

#endif
