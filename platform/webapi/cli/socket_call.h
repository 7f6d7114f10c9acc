/* tavo-webapi call --socket: the request to a running service over HTTP on
 * its Unix socket, made by a client that needs nothing beyond a C library,
 * so that the program's front makes it without loading the C++ runtime,
 * jsoncpp or any module (bench/NOTES.md has what each of those costs a
 * process). */
#ifndef PLATFORM_WEBAPI_CLI_SOCKET_CALL_H
#define PLATFORM_WEBAPI_CLI_SOCKET_CALL_H

#include "call_args.h"

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The host's code for a request that is not JSON (kHostBadJson). */
#define TAVO_HOST_BAD_JSON (-1)

/* What tavo_socket_call returns, with nothing printed, for parameters it
 * was to check (params_checked 0) when they are not one JSON object or the
 * service found them not to be JSON: the host library's call then reads
 * them as the in-process call does, and says what is wrong with them. */
#define TAVO_SOCKET_CALL_PARAMS_UNREAD (-1)

/* Sends the request (params NULL for {}) as written, prints the answer
 * line on standard output and returns the exit status, as the in-process
 * call does; the host's failures and the client's own are told on standard
 * error. params_checked says the host's reader has already read params. */
int tavo_socket_call(const char *socket_path, const char *api, const char *method, int version,
                     const char *params, int params_checked);

/* What the service sent back, read in place. */
struct tavo_socket_answer {
    int http_status;
    const char *line; /* the answer line, inside the bytes read, without its newline */
    size_t length;
    int error_code;
    char *error; /* the host's failure text, "" when there is none; free() it */
};

enum tavo_socket_answer_reading {
    TAVO_SOCKET_ANSWER_READ,
    TAVO_SOCKET_ANSWER_NOT_HTTP, /* not an HTTP answer this client reads */
    TAVO_SOCKET_ANSWER_NO_LINE,  /* HTTP (http_status set), but no answer line */
};

/* Reads the size bytes at data, which data[size] ends with a NUL, in place;
 * answer is filled in for READ. */
enum tavo_socket_answer_reading tavo_socket_answer_read(char *data, size_t size,
                                                        struct tavo_socket_answer *answer);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_SOCKET_CALL_H */
