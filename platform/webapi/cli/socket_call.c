/* The request to a running service (socket_call.h). The service is our
 * own and its Unix socket is the only peer, so this speaks the one exchange
 * it needs: a POST with a length, and an answer read to the end of its
 * length, or of the connection when it has none. */
#define _GNU_SOURCE
#include "socket_call.h"

#include "json_text.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

/* Answers are small; this only bounds what a misbehaving peer makes us hold. */
#define MAX_ANSWER_BYTES (16u * 1024 * 1024)
/* The host's limit on nesting, less the level of the envelope. */
#define MAX_PARAMS_DEPTH 64
/* How long a connection may wait in a full backlog to be accepted. */
#define CONNECT_TIMEOUT_SECONDS 10

struct buffer {
    char *data;
    size_t size;
};

static int failure(const char *format, ...) __attribute__((format(printf, 1, 2)));
static int failure(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("tavo-webapi call: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    return TAVO_EXIT_FAILURE;
}

/* The envelope as one request: the head and the body after it. The
 * parameters go as they were written, so that the service reads exactly
 * what the in-process call would. */
static int make_request(const char *api, const char *method, int version, const char *params,
                        struct buffer *request)
{
    char *a = tavo_json_quote(api);
    char *m = tavo_json_quote(method);
    char *body = NULL;
    int ok = 0;
    if (a != NULL && m != NULL &&
        asprintf(&body, "{\"api\":%s,\"version\":%d,\"method\":%s,\"params\":%s}", a, version, m,
                 params) >= 0) {
        char *text = NULL;
        const int whole = asprintf(&text,
                                   "POST /api HTTP/1.1\r\nHost: localhost\r\n"
                                   "Content-Type: application/json\r\n"
                                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                                   strlen(body), body);
        if (whole >= 0) {
            request->data = text;
            request->size = (size_t)whole;
            ok = 1;
        }
        free(body);
    }
    free(a);
    free(m);
    return ok;
}

static int connect_to(const char *path)
{
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    const size_t length = strlen(path);
    if (length >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(address.sun_path, path, length + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    /* A Unix socket's connect waits for room in the backlog as long as a
     * send would: a busy service leaves new connections waiting there. */
    const struct timeval timeout = {.tv_sec = CONNECT_TIMEOUT_SECONDS};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0 &&
        connect(fd, (const struct sockaddr *)&address, sizeof address) == 0)
        return fd;
    const int saved = errno == EAGAIN ? ETIMEDOUT : errno;
    close(fd);
    errno = saved;
    return -1;
}

static int send_all(int fd, const struct buffer *request)
{
    for (size_t sent = 0; sent < request->size;) {
        const ssize_t n = send(fd, request->data + sent, request->size - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        sent += (size_t)n;
    }
    return 1;
}

/* The value of a header of the head (NUL-terminated, CRLF lines), or NULL. */
static const char *header(const char *head, const char *name, size_t *length)
{
    const size_t name_length = strlen(name);
    for (const char *line = strstr(head, "\r\n"); line != NULL; line = strstr(line, "\r\n")) {
        line += 2;
        if (strncasecmp(line, name, name_length) != 0 || line[name_length] != ':')
            continue;
        const char *value = line + name_length + 1;
        value += strspn(value, " \t");
        const char *end = strstr(value, "\r\n");
        *length = end != NULL ? (size_t)(end - value) : strlen(value);
        return value;
    }
    return NULL;
}

/* The Content-Length of a NUL-terminated head: 1 when it has one that is
 * digits alone, 0 when it has none, -1 when it is not a length. */
static int content_length(const char *head, unsigned long long *declared)
{
    size_t length = 0;
    const char *value = header(head, "Content-Length", &length);
    if (value == NULL)
        return 0;
    char *stop = NULL;
    *declared = strtoull(value, &stop, 10);
    return stop == value + length ? 1 : -1;
}

/* Whether the NUL-terminated data holds an answer's head and all the body
 * its Content-Length announces. The service closes only once its thread
 * has wound the connection down, which need not be waited for. */
static int whole(char *data, size_t size)
{
    char *end_of_head = memmem(data, size, "\r\n\r\n", 4);
    if (end_of_head == NULL)
        return 0;
    /* Only the head's own lines are searched. */
    const char after = end_of_head[2];
    end_of_head[2] = '\0';
    unsigned long long declared = 0;
    const int has_length = content_length(data, &declared);
    end_of_head[2] = after;
    return has_length == 1 && declared <= size - (size_t)(end_of_head + 4 - data);
}

/* What the service sends until its answer is whole or it closes,
 * NUL-terminated; 0 with errno set, or with errno 0 when the answer is
 * larger than we hold. */
static int receive_all(int fd, struct buffer *answer)
{
    size_t capacity = 0;
    for (;;) {
        if (answer->size + 4096 + 1 > capacity) {
            if (capacity >= MAX_ANSWER_BYTES) {
                errno = 0;
                return 0;
            }
            capacity = capacity == 0 ? 8192 : capacity * 2;
            char *grown = realloc(answer->data, capacity);
            if (grown == NULL)
                return 0;
            answer->data = grown;
        }
        const ssize_t n = read(fd, answer->data + answer->size, capacity - answer->size - 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 0;
        if (n == 0)
            break;
        answer->size += (size_t)n;
        answer->data[answer->size] = '\0';
        if (whole(answer->data, answer->size))
            break;
    }
    answer->data[answer->size] = '\0';
    return 1;
}

/* The status of a status line: "HTTP/1.x", a space and three digits. */
static int read_status(const char *line, int *status)
{
    if (strncmp(line, "HTTP/1.", 7) != 0 || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
        return 0;
    int value = 0;
    for (int i = 9; i < 12; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        value = value * 10 + (line[i] - '0');
    }
    if (line[12] != ' ' && line[12] != '\r')
        return 0;
    *status = value;
    return 1;
}

/* The body of an HTTP answer in place, and its status; 0 when it is not one. */
static int read_http(char *data, size_t size, int *status, const char **body, size_t *body_length)
{
    char *end_of_head = strstr(data, "\r\n\r\n");
    if (end_of_head == NULL || !read_status(data, status))
        return 0;
    *end_of_head = '\0';
    size_t length = 0;
    const char *value = header(data, "Transfer-Encoding", &length);
    if (value != NULL && !(length == 8 && strncasecmp(value, "identity", 8) == 0))
        return 0; /* the service sends its answers whole, with their length */
    *body = end_of_head + 4;
    *body_length = size - (size_t)(*body - data);
    unsigned long long declared = 0;
    const int has_length = content_length(data, &declared);
    if (has_length < 0 || (has_length == 1 && declared > *body_length))
        return 0;
    if (has_length == 1)
        *body_length = (size_t)declared;
    return 1;
}

/* The answer line's error_code and, for the host's failures, its text; a
 * NUL in it fails the JSON reading. */
static int read_line(struct tavo_socket_answer *answer)
{
    if (memchr(answer->line, '\n', answer->length) != NULL)
        return 0;
    return tavo_json_answer_members(answer->line, answer->length, &answer->error_code,
                                    &answer->error);
}

enum tavo_socket_answer_reading tavo_socket_answer_read(char *data, size_t size,
                                                        struct tavo_socket_answer *answer)
{
    memset(answer, 0, sizeof *answer);
    if (!read_http(data, size, &answer->http_status, &answer->line, &answer->length))
        return TAVO_SOCKET_ANSWER_NOT_HTTP;
    if (answer->length > 0 && answer->line[answer->length - 1] == '\n')
        --answer->length;
    return read_line(answer) ? TAVO_SOCKET_ANSWER_READ : TAVO_SOCKET_ANSWER_NO_LINE;
}

/* The answer line and the exit status, or PARAMS_UNREAD for a line that
 * refuses unchecked parameters. */
static int print_answer(const struct tavo_socket_answer *answer, int params_checked)
{
    if (!params_checked && answer->error_code == TAVO_HOST_BAD_JSON)
        return TAVO_SOCKET_CALL_PARAMS_UNREAD;
    fwrite(answer->line, 1, answer->length, stdout);
    fputc('\n', stdout);
    const int exit_status = fflush(stdout) == 0 && !ferror(stdout)
                                ? tavo_exit_status(answer->error_code)
                                : TAVO_EXIT_FAILURE;
    /* As in-process, where the host's log line reaches standard error. */
    if (answer->error_code < 0)
        failure("%s", answer->error);
    return exit_status;
}

/* What the service sent, told, and the exit status. */
static int tell(char *data, size_t size, int params_checked)
{
    struct tavo_socket_answer answer;
    switch (tavo_socket_answer_read(data, size, &answer)) {
    case TAVO_SOCKET_ANSWER_NOT_HTTP:
        return failure("the service's answer is not HTTP this client reads");
    case TAVO_SOCKET_ANSWER_NO_LINE:
        return failure("the service answered HTTP %d without an answer line", answer.http_status);
    case TAVO_SOCKET_ANSWER_READ: break;
    }
    const int exit_status = print_answer(&answer, params_checked);
    free(answer.error);
    return exit_status;
}

int tavo_socket_call(const char *socket_path, const char *api, const char *method, int version,
                     const char *params, int params_checked)
{
    /* Not one object, the text could reach beyond the envelope's "params". */
    if (params != NULL && !params_checked &&
        !tavo_json_is_object(params, strlen(params), MAX_PARAMS_DEPTH))
        return TAVO_SOCKET_CALL_PARAMS_UNREAD;
    struct buffer request = {NULL, 0};
    if (!make_request(api, method, version, params != NULL ? params : "{}", &request))
        return failure("cannot make the request: %s", strerror(errno));

    struct buffer answer = {NULL, 0};
    int exit_status = TAVO_EXIT_FAILURE;
    const int fd = connect_to(socket_path);
    if (fd < 0 || !send_all(fd, &request) || !receive_all(fd, &answer)) {
        if (errno != 0)
            failure("cannot reach the service at %s: %s", socket_path, strerror(errno));
        else
            failure("the service's answer is larger than %u MiB", MAX_ANSWER_BYTES >> 20);
    } else {
        exit_status = tell(answer.data, answer.size, params_checked || params == NULL);
    }
    if (fd >= 0)
        close(fd);
    free(request.data);
    free(answer.data);
    return exit_status;
}
