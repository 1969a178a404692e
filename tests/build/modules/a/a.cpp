// Defines one function with external linkage that returns 1.
int a() { return 1; }
