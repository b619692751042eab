/* The listener entry announces itself in the file named by QN_HOOK_MARKER,
   then never returns. */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void startProcess(void) {
    const char* path = getenv("QN_HOOK_MARKER");
    if (path != NULL) {
        int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ssize_t ignored = write(fd, "blocking\n", 9);
            (void)ignored;
            close(fd);
        }
    }
    for (;;) pause();
}
