/* A stand-in for a file-manager process: "term" ends on SIGTERM, "ignore"
 * ignores it. It creates the file named by its second argument once its
 * signal handling is set, then waits. */
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    if (strcmp(argv[1], "ignore") == 0) signal(SIGTERM, SIG_IGN);
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) close(fd);
    for (;;) pause();
}
