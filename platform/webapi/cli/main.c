/* tavo-webapi: the web-API host on the command line.
 *
 * The program itself is C and loads only the C library and json-c: a call
 * to a running service (call --socket) is made here, so that a script on
 * the appliance asking the service pays for little more than the request.
 * Every other command, and a call whose line or parameters need a word from
 * the host, runs in libtavo-webapi-cli.so, which brings the C++ runtime,
 * jsoncpp and the modules with it. */
#define _GNU_SOURCE
#include "call_args.h"
#include "program_root.h"
#include "socket_call.h"

#include "common/dl_error.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#define CLI_LIBRARY "libtavo-webapi-cli.so"
#define CLI_MAIN "tavo_cli_Main"

/* lib/CLI_LIBRARY beside the program's bin/, in the build tree and on the
 * appliance alike, by its full path so that no search path decides what a
 * service runs; by name, and so by the program's run path, only when the
 * program cannot find itself. */
static const char *library_path(char *path, size_t size)
{
    char root[PATH_MAX];
    if (!tavo_program_root(root, sizeof root))
        return CLI_LIBRARY;
    const int written = snprintf(path, size, "%s/lib/" CLI_LIBRARY, root);
    return written > 0 && (size_t)written < size ? path : CLI_LIBRARY;
}

static int run_in_host_library(int argc, char **argv)
{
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

int main(int argc, char **argv)
{
    /* Modules log with syslog() and no openlog() of their own: every line,
     * theirs and the host's, also reaches the operator on standard error. */
    openlog("tavo-webapi", LOG_PID | LOG_PERROR, LOG_DAEMON);

    if (argc >= 2 && strcmp(argv[1], "call") == 0) {
        struct tavo_call_args call;
        char error[512];
        /* A usage error or --help is the host library's to tell. */
        if (tavo_call_args_read(argc - 2, argv + 2, &call, error, sizeof error) && !call.help &&
            call.socket != NULL) {
            const int status =
                tavo_socket_call(call.socket, call.api, call.method, call.version, call.params, 0);
            if (status != TAVO_SOCKET_CALL_PARAMS_UNREAD)
                return status;
        }
    }
    return run_in_host_library(argc, argv);
}
