/* A library that exports neither hook entry. */
int qnHookUnrelated(void) {
    return 42;
}
