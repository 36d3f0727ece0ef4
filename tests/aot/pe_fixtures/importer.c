/* A DLL that imports a function from provider.dll. */
__declspec(dllimport) int provided(void);

__declspec(dllexport) int imported_twice(void) { return 2 * provided(); }
