/* The host program, TAVO_HOST_PROGRAM under the root: every command of
 * tavo-webapi but a call to a running service, which the front (main.c)
 * hands over by exec. It runs them in libtavo-webapi-cli.so, which brings
 * the C++ runtime, jsoncpp and the modules with it. */
#define _GNU_SOURCE
#include "call_args.h"
#include "program_root.h"

#include "common/dl_error.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <syslog.h>

#define CLI_LIBRARY "libtavo-webapi-cli.so"
#define CLI_MAIN "tavo_cli_Main"

/* lib/CLI_LIBRARY under the root, in the build tree and on the appliance
 * alike, by its full path so that no search path decides what a service
 * runs; by name only when the program cannot find itself. */
static const char *library_path(char *path, size_t size)
{
    char root[PATH_MAX];
    if (!tavo_program_root(root, sizeof root))
        return CLI_LIBRARY;
    const int written = snprintf(path, size, "%s/lib/" CLI_LIBRARY, root);
    return written > 0 && (size_t)written < size ? path : CLI_LIBRARY;
}

int main(int argc, char **argv)
{
    /* The process goes on under the name the front was started by, which
     * is what ps, top and the journal show of a service. */
    prctl(PR_SET_NAME, "tavo-webapi");
    /* Modules log with syslog() and no openlog() of their own: every line,
     * theirs and the host's, also reaches the operator on standard error. */
    openlog("tavo-webapi", LOG_PID | LOG_PERROR, LOG_DAEMON);

    char buffer[PATH_MAX];
    const char *path = library_path(buffer, sizeof buffer);
    /* Stays loaded until the process ends: a service runs on its code.
     * Bound lazily, as the loader binds the libraries a program names:
     * binding every symbol of libstdc++ and jsoncpp up front cost a
     * quarter of an in-process call. Ours bind at load whatever the flag
     * (-z now). */
    void *handle = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (handle == NULL) {
        syslog(LOG_ERR, "cannot load %s: %s", path, tavo_dl_reason(path));
        return TAVO_EXIT_FAILURE;
    }
    int (*cli_main)(int, char **) = (int (*)(int, char **))dlsym(handle, CLI_MAIN);
    if (cli_main == NULL) {
        syslog(LOG_ERR, "%s exports no %s", path, CLI_MAIN);
        return TAVO_EXIT_FAILURE;
    }
    return cli_main(argc, argv);
}
