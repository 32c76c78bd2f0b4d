// Start-up probe: starts a program and reports the microseconds from exec until a
// top-level window with the given title is mapped on the X display. The probe
// listens for MapNotify on the root window before it starts the program, so the
// figure has no polling error. Same method for every program it times.
//
// Usage: bench_window_probe [--rss-after SECONDS] [--keep] TITLE PROGRAM [ARGS...]
//   prints "<microseconds> <pid>" and, with --rss-after, " <VmRSS MiB>" after that
//   many seconds. The program is ended (SIGTERM, then SIGKILL) unless --keep is given.
#include <xcb/xcb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

double now_us()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

xcb_atom_t atom(xcb_connection_t *c, const char *name)
{
    xcb_intern_atom_reply_t *r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    return a;
}

std::string text_property(xcb_connection_t *c, xcb_window_t w, xcb_atom_t property)
{
    xcb_get_property_reply_t *r
        = xcb_get_property_reply(c, xcb_get_property(c, 0, w, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr);
    std::string value;
    if (r && r->format == 8)
        value.assign(static_cast<const char *>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    std::free(r);
    return value;
}

double rss_mib(pid_t pid)
{
    FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            kib = std::atof(line + 6);
    }
    std::fclose(f);
    return kib / 1024;
}

void end_program(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(25000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char *argv[])
{
    int arg = 1;
    int rss_after = -1;
    bool keep = false;
    for (; arg < argc; ++arg) {
        if (std::strcmp(argv[arg], "--rss-after") == 0 && arg + 1 < argc)
            rss_after = std::atoi(argv[++arg]);
        else if (std::strcmp(argv[arg], "--keep") == 0)
            keep = true;
        else
            break;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: %s [--rss-after SECONDS] [--keep] TITLE PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const std::string title = argv[arg];
    char **program = argv + arg + 1;

    xcb_connection_t *c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        std::fprintf(stderr, "cannot open the X display\n");
        return 2;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t net_wm_name = atom(c, "_NET_WM_NAME");
    xcb_flush(c);

    const double t0 = now_us();
    pid_t pid = 0;
    // The program's output goes to the probe's standard error: standard output carries
    // only the figures, and a kept program holds no pipe of the caller open.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    const int spawned = posix_spawnp(&pid, program[0], &actions, nullptr, program, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s: %s\n", program[0], std::strerror(spawned));
        return 2;
    }
    double mapped = -1;
    pollfd x_fd { xcb_get_file_descriptor(c), POLLIN, 0 };
    while (mapped < 0) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(c)) {
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY && mapped < 0) {
                const double at = now_us();
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                std::string name = text_property(c, map->window, net_wm_name);
                if (name.empty())
                    name = text_property(c, map->window, XCB_ATOM_WM_NAME);
                if (name == title)
                    mapped = at - t0;
            }
            std::free(event);
        }
        if (mapped >= 0)
            break;
        const char *failure = nullptr;
        if (xcb_connection_has_error(c))
            failure = "the X connection was lost";
        else if (waitpid(pid, nullptr, WNOHANG) == pid)
            failure = "the program ended before its window was mapped";
        else if (now_us() - t0 > 30e6)
            failure = "no window was mapped within 30 s";
        if (failure) {
            std::fprintf(stderr, "%s: %s\n", program[0], failure);
            end_program(pid);
            return 1;
        }
        poll(&x_fd, 1, 100);
    }
    std::printf("%.0f %d", mapped, int(pid));
    if (rss_after >= 0) {
        std::fflush(stdout);
        sleep(rss_after);
        std::printf(" %.1f", rss_mib(pid));
    }
    std::printf("\n");
    std::fflush(stdout);
    xcb_disconnect(c);
    if (!keep)
        end_program(pid);
    return 0;
}
