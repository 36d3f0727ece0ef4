/* The demo title's work compiled for the build machine: the reference that
 * its A32 build is checked against. Prints the result as 8 hexadecimal digits
 * on one line, then the title's report text.
 *
 * Usage: demo_title_host APP_MEMORY MEMORY_MODE RUNNING_HW [ROUNDS] (decimal or 0x...) */
#include <stdio.h>
#include <stdlib.h>

unsigned int demo_run(unsigned int seed_a, unsigned int seed_b, unsigned int seed_c, unsigned int rounds);
extern char demo_report[96];

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: demo_title_host APP_MEMORY MEMORY_MODE RUNNING_HW [ROUNDS]\n");
        return 2;
    }
    unsigned int inputs[4] = {0, 0, 0, 0};
    for (int i = 1; i < argc; ++i)
        inputs[i - 1] = (unsigned int)strtoul(argv[i], NULL, 0);
    unsigned int result = demo_run(inputs[0], inputs[1], inputs[2], inputs[3]);
    printf("%08x\n%s", result, demo_report);
    return 0;
}
