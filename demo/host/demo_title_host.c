/* The demo title's work compiled for the build machine: the reference that
 * its A32 build is checked against. Prints the result as 8 hexadecimal digits
 * on one line, then the title's report text.
 *
 * Usage: demo_title_host APP_MEMORY MEMORY_MODE RUNNING_HW (decimal or 0x...) */
#include <stdio.h>
#include <stdlib.h>

unsigned int demo_run(unsigned int seed_a, unsigned int seed_b, unsigned int seed_c);
extern char demo_report[96];

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: demo_title_host APP_MEMORY MEMORY_MODE RUNNING_HW\n");
        return 2;
    }
    unsigned int seeds[3];
    for (int i = 0; i < 3; ++i)
        seeds[i] = (unsigned int)strtoul(argv[i + 1], NULL, 0);
    unsigned int result = demo_run(seeds[0], seeds[1], seeds[2]);
    printf("%08x\n%s", result, demo_report);
    return 0;
}
