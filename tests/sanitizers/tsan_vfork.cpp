// Linked into every program of a ThreadSanitizer build, and only there.
//
// QProcess starts its children with clone(CLONE_VM | CLONE_VFORK): until it execs, the
// child runs in the parent's memory, and every call it makes through the checker's
// interceptors (close, dup2, execve) changes the state the checker keeps for the
// parent thread. The parent's thread then loses what it wrote before the start from
// its clock, and its next hand-over is reported as a race. The checker turns vfork()
// into fork() for this reason, but it does not intercept clone in this version; this
// does the same for the vfork-like clone.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif

extern "C" int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list rest;
    va_start(rest, arg);
    pid_t *parent_tid = va_arg(rest, pid_t *);
    void *tls = va_arg(rest, void *);
    pid_t *child_tid = va_arg(rest, pid_t *);
    va_end(rest);

    constexpr int kVforkLike = CLONE_VM | CLONE_VFORK;
    const bool vfork_like = (flags & kVforkLike) == kVforkLike && (flags & ~(kVforkLike | CLONE_PIDFD | CSIGNAL)) == 0
        && (flags & CSIGNAL) == SIGCHLD;
    if (vfork_like) {
        const pid_t pid = fork();  // the checker's own fork: the child gets a copy
        if (pid == 0)
            _exit(fn(arg));
        if (pid < 0 || !(flags & CLONE_PIDFD))
            return pid;
        const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) {
            const int error = errno;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            errno = error;
            return -1;
        }
        *reinterpret_cast<int *>(parent_tid) = pidfd;
        return pid;
    }
    using Clone = int (*)(int (*)(void *), void *, int, void *, ...);
    static const auto real = reinterpret_cast<Clone>(::dlsym(RTLD_NEXT, "clone"));
    return real(fn, stack, flags, arg, parent_tid, tls, child_tid);
}
