/* The command line of tavo-webapi call, read once for both of the places
 * that run it: the program's front, which asks a running service itself,
 * and the host library's call, which runs the request in-process. */
#ifndef PLATFORM_WEBAPI_CLI_CALL_ARGS_H
#define PLATFORM_WEBAPI_CLI_CALL_ARGS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The exit statuses of every tavo-webapi command. */
enum {
    TAVO_EXIT_OK = 0,
    TAVO_EXIT_MODULE_ERROR = 1, /* the module answered an error */
    TAVO_EXIT_FAILURE = 2,      /* usage, or the host's own failure */
};

/* The exit status for an answer's error_code. */
int tavo_exit_status(int error_code);

struct tavo_call_args {
    int help;
    const char *modules; /* NULL when not given, as the three below */
    const char *lock_dir;
    const char *socket;
    const char *params; /* PARAMS_JSON as given, unchecked */
    const char *api;
    const char *method;
    int version; /* 1 unless given */
};

/* The words after "call". Returns 1 with args filled in (for --help only
 * help is certain), or 0 with the usage error's message in error. */
int tavo_call_args_read(int argc, char *const *argv, struct tavo_call_args *args, char *error,
                        size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_CALL_ARGS_H */
