// Runs one program as a whole process and reports how long it ran and its peak memory:
//   bench-run-process OUTPUT PROGRAM [ARGUMENTS...]
// prints "SECONDS PEAK_KIB EXIT_STATUS USER_SECONDS SYSTEM_SECONDS". The program's standard output
// goes to OUTPUT (emptied before the clock starts). The peak is ru_maxrss from wait4. Linux keeps
// the high-water mark of the memory that a process replaces when it starts a program, so a child of
// the benchmark itself would report the benchmark's own peak; this program is linked statically and
// stays tiny, so the peak is the program's.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench-run-process OUTPUT PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    const int out = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) {
        std::perror(argv[1]);
        return 1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out);

    timespec start{}, end{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = 0;
    if (const int e = ::posix_spawn(&pid, argv[2], &actions, nullptr, argv + 2, environ); e != 0) {
        std::fprintf(stderr, "bench-run-process: cannot start %s (error %d)\n", argv[2], e);
        return 1;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
    }
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const double seconds =
        double(end.tv_sec - start.tv_sec) + double(end.tv_nsec - start.tv_nsec) / 1e9;
    const auto time = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    std::printf("%.6f %ld %d %.6f %.6f\n", seconds, usage.ru_maxrss,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                time(usage.ru_utime), time(usage.ru_stime));
    return 0;
}
