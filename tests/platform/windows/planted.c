/* A library of no use, built beside the Windows platform tests' executable, as a copy planted in
   a Downloads folder would lie beside a program started from there. */
__declspec(dllexport) int qv_planted(void) { return 1; }
