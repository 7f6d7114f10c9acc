/* tavo-webapi call's command line (call_args.h). */
#include "call_args.h"

#include "options.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Reads the words after "call" into a tavo_call_args and turns an answer's error_code into an exit
   status. The words pass one by one through the reader of options.h, and what they add up to is
   judged only after the last one, so options and arguments may come in any order. The strings are
   not copied here: args keeps the pointers the reader gave, so the words must outlive it. */
int tavo_exit_status(int error_code)
{
    if (error_code == 0)
        return TAVO_EXIT_OK;
    /* The sign tells who failed: -3 gives 2, the host's own failure, and 3 gives 1, the module's
       error. */
    return error_code < 0 ? TAVO_EXIT_FAILURE : TAVO_EXIT_MODULE_ERROR;
}

static int read_version(const char *text, int *version)
{
    /* strtol reads empty text as 0 without an error, so it would pass as version 0. */
    if (text[0] == '\0')
        return 0;
    /* strtol leaves errno alone on success, so an old value would look like a failure here. */
    errno = 0;
    char *end = NULL;
    const long value = strtol(text, &end, 10);
    /* The *end test refuses trailing text such as "2x"; the range test matters where long is wider
       than int. */
    if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX)
        return 0;
    *version = (int)value;
    return 1;
}

static int fail(char *error, size_t size, const char *message)
{
    snprintf(error, size, "%s", message);
    return 0;
}

static int named(const struct tavo_option *option, const char *name)
{
    /* The option's name is measured by name_length, not by a terminator. Comparing lengths first
       keeps memcmp inside both strings and stops a mere prefix from matching. */
    return strlen(name) == option->name_length &&
           memcmp(name, option->name, option->name_length) == 0;
}

int tavo_call_args_read(int argc, char *const *argv, struct tavo_call_args *args, char *error,
                        size_t size)
{
    /* A name added here also needs a branch in the loop below: the last else takes what is left as
       --version. */
    static const char *const valued[] = {"--modules", "--lock-dir", "--socket", "--version", NULL};
    memset(args, 0, sizeof *args);
    args->version = 1;
    const char *positional[3] = {NULL, NULL, NULL};
    int count = 0;
    const char *version = NULL;

    struct tavo_options options;
    tavo_options_begin(&options, argc, argv, valued);
    for (struct tavo_option o = tavo_options_next(&options); o.kind != TAVO_OPTION_END;
         o = tavo_options_next(&options)) {
        if (o.kind == TAVO_OPTION_UNKNOWN || o.kind == TAVO_OPTION_NO_VALUE) {
            tavo_option_error(&o, error, size);
            return 0;
        }
        if (o.kind == TAVO_OPTION_HELP)
            args->help = 1;
        else if (o.kind == TAVO_OPTION_ARGUMENT) {
            /* Words past the third are counted but not stored, so the array is not overrun and
               "too many arguments" can still be reported. */
            if (count < 3)
                positional[count] = o.value;
            ++count;
        } else if (named(&o, "--modules")) /* the last of each counts */
            args->modules = o.value;
        else if (named(&o, "--lock-dir"))
            args->lock_dir = o.value;
        else if (named(&o, "--socket"))
            args->socket = o.value;
        else
            version = o.value;
    }
    /* Help wins over missing or conflicting words, but not over a bad option, which has already
       returned 0 in the loop. */
    if (args->help)
        return 1;
    if (args->socket != NULL && (args->modules != NULL || args->lock_dir != NULL))
        return fail(error, size,
                    "--socket asks the service, which has its own --modules and --lock-dir");
    if (args->lock_dir != NULL && args->lock_dir[0] == '\0')
        return fail(error, size, "--lock-dir must not be empty");
    if (count < 2)
        return fail(error, size, "API and METHOD are required");
    if (count > 3)
        return fail(error, size, "too many arguments");
    if (version != NULL && !read_version(version, &args->version))
        return fail(error, size, "--version must be an integer");
    /* With two words params stays NULL, which tells the caller that no parameters were given. */
    args->api = positional[0];
    args->method = positional[1];
    args->params = positional[2];
    return 1;
}
