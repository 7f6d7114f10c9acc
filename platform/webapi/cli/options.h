/* The option grammar of every tavo-webapi command, in C so that the
 * program's own front (main.c) and the commands of the host library
 * (cli.cc) read a command line alike: "--name VALUE" and "--name=VALUE"
 * for the names that take a value, "--help" and "-h", and "--" ending the
 * options; options may stand between the arguments. */
#ifndef PLATFORM_WEBAPI_CLI_OPTIONS_H
#define PLATFORM_WEBAPI_CLI_OPTIONS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum tavo_option_kind {
    TAVO_OPTION_END,      /* no more words */
    TAVO_OPTION_ARGUMENT, /* value: the word */
    TAVO_OPTION_HELP,
    TAVO_OPTION_VALUED,   /* name (name_length bytes) and value */
    TAVO_OPTION_UNKNOWN,  /* name: an option not in valued */
    TAVO_OPTION_NO_VALUE, /* name: the last word, wanting a value */
};

struct tavo_option {
    enum tavo_option_kind kind;
    const char *name;
    size_t name_length;
    const char *value;
};

struct tavo_options {
    int argc;
    char *const *argv;
    const char *const *valued; /* the names that take a value, NULL-terminated */
    int next;
    int ended; /* "--" seen */
};

void tavo_options_begin(struct tavo_options *options, int argc, char *const *argv,
                        const char *const *valued);
/* The next word's meaning; after UNKNOWN or NO_VALUE the line is not
 * the command's and reading it further means nothing. */
struct tavo_option tavo_options_next(struct tavo_options *options);
/* "unknown option NAME" or "option NAME needs a value" for those two. */
void tavo_option_error(const struct tavo_option *option, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_OPTIONS_H */
