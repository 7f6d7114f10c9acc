/* tavo-webapi: the web-API host on the command line.
 *
 * This front is C on a small static C library where the build has one (see
 * CMakeLists.txt): a call to a running service (call --socket) is made
 * here, so that a script on the appliance asking the service pays for
 * little more than the request. Every other command, and a call whose line
 * or parameters need a word from the host, goes on by exec in the host
 * program (host.c), in the same process. */
#define _GNU_SOURCE
#include "call_args.h"
#include "program_root.h"
#include "socket_call.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

/* The host program under the root, by its full path so that no search path
 * decides what a service runs. */
static int run_host(char **argv)
{
    char root[PATH_MAX];
    char path[PATH_MAX + sizeof TAVO_HOST_PROGRAM + 1];
    if (tavo_program_root(root, sizeof root)) {
        snprintf(path, sizeof path, "%s/%s", root, TAVO_HOST_PROGRAM);
        execv(path, argv);
    } else {
        snprintf(path, sizeof path, "%s (the program cannot find itself)", TAVO_HOST_PROGRAM);
        errno = ENOENT;
    }
    /* As the host's own failures are told: in the log and on standard error. */
    const int failed = errno;
    openlog("tavo-webapi", LOG_PID | LOG_PERROR, LOG_DAEMON);
    syslog(LOG_ERR, "cannot run %s: %s", path, strerror(failed));
    return TAVO_EXIT_FAILURE;
}

int main(int argc, char **argv)
{
    if (argc >= 2 && strcmp(argv[1], "call") == 0) {
        struct tavo_call_args call;
        char error[512];
        /* A usage error or --help is the host's to tell. */
        if (tavo_call_args_read(argc - 2, argv + 2, &call, error, sizeof error) && !call.help &&
            call.socket != NULL) {
            const int status =
                tavo_socket_call(call.socket, call.api, call.method, call.version, call.params, 0);
            if (status != TAVO_SOCKET_CALL_PARAMS_UNREAD)
                return status;
        }
    }
    return run_host(argv);
}
