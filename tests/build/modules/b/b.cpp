// Defines one function with external linkage that returns 2.
int b() { return 2; }
