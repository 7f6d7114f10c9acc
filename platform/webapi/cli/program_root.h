/* Where the program stands, for the program's front (C), the host program
 * and the commands (C++) alike. */
#ifndef PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H
#define PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the host program lies under the root, beside bin/ and lib/. */
#define TAVO_HOST_FOLDER "libexec/tavo-webapi"
#define TAVO_HOST_PROGRAM TAVO_HOST_FOLDER "/tavo-webapi-host"

/* The root that holds the running program, in bin/ (the front) or as
 * TAVO_HOST_PROGRAM (the host), into root: the build tree, or the
 * appliance root's usr/. 0 when the program cannot find itself. */
int tavo_program_root(char *root, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H */
