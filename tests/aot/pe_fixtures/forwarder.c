/* A DLL whose second export is forwarded to provider.dll by the linker. */
__declspec(dllexport) int own(void) { return 1; }
