/* The main program of the benchmark trees. It is compiled when the
   benchmark runs and padded to its size by molvex-bench-tree.

   Without arguments it ends at once with 0: the timed runs measure the way
   in and out, not the program.
   --sleep    writes "ready", a blank, its process id and a newline to
              standard output, then waits for a signal that ends it (the
              memory probe reads its parent meanwhile, then sends it).
   --digest   prints "files N bytes B digest H" for the tree it was started
              from (the directory holding its own file): a sum over every
              regular file of a hash of its relative path and contents,
              so that the order of the walk does not matter. Every way of
              unpacking must print the same line as the source tree. */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static unsigned long long file_count;
static unsigned long long byte_count;
static uint64_t digest;

static uint64_t fnv(uint64_t hash, const unsigned char* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
    return hash;
}

static int hash_file(int dir_fd, const char* name, const char* relative) {
    int fd = openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint64_t hash = fnv(0xCBF29CE484222325ull, (const unsigned char*)relative, strlen(relative) + 1);
    unsigned char buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        hash = fnv(hash, buffer, (size_t)got);
        byte_count += (unsigned long long)got;
    }
    close(fd);
    if (got < 0) return -1;
    digest += hash;
    ++file_count;
    return 0;
}

static int walk(int dir_fd, const char* prefix) {
    DIR* dir = fdopendir(dir_fd);
    if (dir == NULL) return -1;
    int result = 0;
    struct dirent* entry;
    while (result == 0 && (entry = readdir(dir)) != NULL) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        char relative[4096];
        snprintf(relative, sizeof relative, "%s%s", prefix, entry->d_name);
        struct stat status;
        if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
        } else if (S_ISDIR(status.st_mode)) {
            int sub_fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            strncat(relative, "/", sizeof relative - strlen(relative) - 1);
            result = sub_fd < 0 ? -1 : walk(sub_fd, relative);
        } else if (S_ISREG(status.st_mode)) {
            result = hash_file(dirfd(dir), entry->d_name, relative);
        }
    }
    closedir(dir);
    return result;
}

static int print_digest(void) {
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length < 0) return 1;
    self[length] = '\0';
    int fd = open(dirname(self), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || walk(fd, "") != 0) {
        perror("digest");
        return 1;
    }
    printf("files %llu bytes %llu digest %016llx\n", file_count, byte_count, (unsigned long long)digest);
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--sleep") == 0) {
        char ready[32];
        int length = snprintf(ready, sizeof ready, "ready %ld\n", (long)getpid());
        if (write(STDOUT_FILENO, ready, (size_t)length) < 0) return 1;
        pause();
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--digest") == 0) return print_digest();
    return 0;
}
