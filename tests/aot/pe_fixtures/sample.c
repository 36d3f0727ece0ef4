/* A self-contained DLL: code that calls through a table of pointers (64-bit
 * base relocations), a string reached through a pointer, writable data. */
static int twice(int value) { return 2 * value; }
static int thrice(int value) { return 3 * value; }
static int (*const operations[2])(int) = {twice, thrice};
static const char greeting[] = "mapped";
static const char *const greeting_pointer = greeting;

__declspec(dllexport) int sample_counter = 41;

__declspec(dllexport) int sample_apply(int index, int value) { return operations[index & 1](value); }

__declspec(dllexport) const char *sample_greeting(void) { return greeting_pointer; }

__declspec(dllexport) int sample_increment(void) { return ++sample_counter; }
