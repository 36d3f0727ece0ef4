/* A DLL whose import library lets importer.c import from it. */
__declspec(dllexport) int provided(void) { return 7; }
