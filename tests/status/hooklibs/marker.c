/* Each entry appends one line to the file named by QN_HOOK_MARKER. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void appendLine(const char* line) {
    const char* path = getenv("QN_HOOK_MARKER");
    if (path == NULL) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    ssize_t ignored = write(fd, line, strlen(line));
    (void)ignored;
    close(fd);
}

void RefreshExplorerViews(void) {
    appendLine("refresh\n");
}

void startProcess(void) {
    appendLine("listener\n");
}
