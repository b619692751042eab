/* The equal-work baseline of the upload benchmark: a stand-alone sender that
 * uses none of the agent's code. It reads every regular file of a folder (in
 * name order), encodes it as Base64 lines of 76 characters in blocks, and
 * posts the same multipart body the agent's batch upload sends, in one
 * process, through libcurl's read callback with chunked transfer coding:
 *
 *   Content-Type: multipart/form-data;boundary=--CORVANAEOF CR LF
 *   per file: CR LF "----CORVANAEOF" CR LF "Content-Disposition: form-data;" CR LF
 *             "file-name: " name CR LF "file-size: " size CR LF
 *             CR LF, the Base64 lines separated by CR LF
 *   CR LF "----CORVANAEOF--" CR LF and 4096 blanks
 *
 * The request has the agent's headers: no Content-Type, no Expect, no
 * Accept, "Transfer-Encoding: chunked".
 *
 *   equal_work_sender URL CA_FILE FOLDER
 *
 * Prints one line: milliseconds (from the first request setup to the reply),
 * file bytes, body bytes. Exits 1 unless the reply is 200.
 */
#define _GNU_SOURCE
#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
    LINE_BYTES = 57,    /* bytes per 76-character line */
    BLOCK_LINES = 1024, /* lines encoded per file read */
    BLOCK_BYTES = LINE_BYTES * BLOCK_LINES,
    SMALL = 1024, /* a section's header lines go out with its first lines */
    TEXT_ROOM = SMALL + BLOCK_LINES * 78 + 4096 + 512,
};

struct sender {
    char** names;
    size_t count;
    size_t next; /* the next file to open */
    const char* folder;
    int fd;         /* the file being encoded, or -1 */
    int first_line; /* no CR LF before the file's first line */
    int started;    /* the body's first line is staged */
    int done;       /* the closing delimiter is staged */
    unsigned char input[BLOCK_BYTES];
    char text[TEXT_ROOM]; /* staged body bytes */
    size_t staged, offset;
    uint64_t file_bytes, body_bytes;
    int failed;
};

static int by_name(const void* a, const void* b) {
    return strcmp(*(char* const*)a, *(char* const*)b);
}

static void stage(struct sender* s, const char* bytes, size_t n) {
    memcpy(s->text + s->staged, bytes, n);
    s->staged += n;
}

/* Reads a whole block (or up to the end of the file). */
static ssize_t read_block(int fd, unsigned char* out, size_t room) {
    size_t got = 0;
    while (got < room) {
        ssize_t n = read(fd, out + got, room - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (size_t)n;
    }
    return (ssize_t)got;
}

/* Stages the next part of the body; 0 once nothing is left. */
static int refill(struct sender* s) {
    s->staged = s->offset = 0;
    if (!s->started) {
        s->started = 1;
        stage(s, "Content-Type: multipart/form-data;boundary=--CORVANAEOF\r\n", 57);
    }
    while (s->staged < SMALL) {
        if (s->fd >= 0) {
            ssize_t n = read_block(s->fd, s->input, BLOCK_BYTES);
            if (n < 0) {
                perror("read");
                s->failed = 1;
                return 0;
            }
            s->file_bytes += (uint64_t)n;
            for (ssize_t at = 0; at < n; at += LINE_BYTES) {
                int line = n - at < LINE_BYTES ? (int)(n - at) : LINE_BYTES;
                if (!s->first_line) stage(s, "\r\n", 2);
                s->first_line = 0;
                s->staged += (size_t)EVP_EncodeBlock((unsigned char*)s->text + s->staged, s->input + at, line);
            }
            if (n < BLOCK_BYTES) {
                close(s->fd);
                s->fd = -1;
            }
            continue;
        }
        if (s->next < s->count) {
            const char* name = s->names[s->next++];
            int fd = openat(AT_FDCWD, name, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) {
                perror(name);
                s->failed = 1;
                return 0;
            }
            const char* base = strrchr(name, '/') ? strrchr(name, '/') + 1 : name;
            s->staged += (size_t)snprintf(s->text + s->staged, TEXT_ROOM - s->staged,
                                          "\r\n----CORVANAEOF\r\nContent-Disposition: form-data;\r\n"
                                          "file-name: %s\r\nfile-size: %lld\r\n\r\n",
                                          base, (long long)st.st_size);
            s->fd = fd;
            s->first_line = 1;
            continue;
        }
        if (s->done) break;
        s->done = 1;
        stage(s, "\r\n----CORVANAEOF--\r\n", 20);
        memset(s->text + s->staged, ' ', 4096);
        s->staged += 4096;
    }
    return s->staged > 0;
}

static size_t on_read(char* out, size_t size, size_t count, void* user) {
    struct sender* s = user;
    if (s->offset == s->staged && !refill(s)) return s->failed ? CURL_READFUNC_ABORT : 0;
    size_t n = s->staged - s->offset;
    if (n > size * count) n = size * count;
    memcpy(out, s->text + s->offset, n);
    s->offset += n;
    s->body_bytes += n;
    return n;
}

static size_t on_reply(char* data, size_t size, size_t count, void* user) {
    (void)data;
    (void)user;
    return size * count;
}

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("usage: equal_work_sender URL CA_FILE FOLDER\n");
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: equal_work_sender URL CA_FILE FOLDER\n");
        return 2;
    }
    static struct sender s;
    s.folder = argv[3];
    s.fd = -1;
    DIR* dir = opendir(s.folder);
    if (!dir) {
        perror(s.folder);
        return 1;
    }
    size_t room = 16;
    s.names = malloc(room * sizeof *s.names);
    for (struct dirent* e; (e = readdir(dir)) != NULL;) {
        char* path;
        struct stat st;
        if (asprintf(&path, "%s/%s", s.folder, e->d_name) < 0) return 1;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
            free(path);
            continue;
        }
        if (s.count == room) s.names = realloc(s.names, (room *= 2) * sizeof *s.names);
        s.names[s.count++] = path;
    }
    closedir(dir);
    qsort(s.names, s.count, sizeof *s.names, by_name);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    CURL* curl = curl_easy_init();
    struct curl_slist* headers = NULL;
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "Accept:");
    curl_easy_setopt(curl, CURLOPT_URL, argv[1]);
    curl_easy_setopt(curl, CURLOPT_CAINFO, argv[2]);
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, (long)CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)-1);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &s);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_reply);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK || status != 200 || s.failed) {
        fprintf(stderr, "failed: %s, status %ld\n", curl_easy_strerror(rc), status);
        return 1;
    }
    double ms = (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
    printf("%.1f %llu %llu\n", ms, (unsigned long long)s.file_bytes, (unsigned long long)s.body_bytes);
    return 0;
}
