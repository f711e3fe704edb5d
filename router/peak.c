/*
 * peak - runs a program and prints the largest resident set it had, in
 * KiB, as the kernel counts it for wait4 (the pages of the C library it
 * shares with every program included). For the emulated router's memory
 * figures: busybox's time applet scales this number as if it were pages.
 *
 *   peak PROGRAM [ARGS...]    (the program's output is its own)
 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 2) {
        fputs("usage: peak PROGRAM [ARGS...]\n", stderr);
        return 2;
    }
    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status;
    struct rusage ru;
    if (pid < 0 || wait4(pid, &status, 0, &ru) != pid) return 1;
    fprintf(stderr, "peak: %ld\n", ru.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
