/* Where the program stands, for the program's front (C) and the commands
 * (C++) alike. */
#ifndef PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H
#define PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The folder above the program's bin/ (the build tree, or the appliance
 * root's usr/) into root; 0 when the program cannot find itself. */
int tavo_program_root(char *root, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_PROGRAM_ROOT_H */
