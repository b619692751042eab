// The floor of the agent's start: a program linked like QuillonAgent (the
// same shared libraries, loaded and relocated by the dynamic loader, their
// initialisers run) that returns at once. agent_start_bench runs it beside
// the agent: what the agent takes beyond it is its own start.

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::puts(
            "usage: agent_link_floor\n"
            "  returns at once, after loading the shared libraries of QuillonAgent");
    }
    return 0;
}
