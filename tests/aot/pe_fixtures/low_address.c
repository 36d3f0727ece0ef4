/* A DLL that stores a 32-bit absolute address of itself (a HIGHLOW base
 * relocation); it is linked without large-address awareness. */
__declspec(dllexport) const char low_text[] = "low";

__asm__(".section .rdata,\"dr\"\n"
        ".p2align 2\n"
        "low_text_address32:\n"
        ".long low_text\n");
extern const unsigned low_text_address32;

__declspec(dllexport) unsigned low_text_address(void) { return low_text_address32; }
