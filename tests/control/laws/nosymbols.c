/* A shared library that is no balance law: none of the law's symbols. */
int halvik_something_else(void) { return 1; }
