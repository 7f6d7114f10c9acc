/* The option grammar (options.h). */
#include "options.h"

#include <stdio.h>
#include <string.h>

/* Only the pointers are kept, so argv and valued must outlive the reading. Reading starts at
   argv[0]: the caller has already skipped the program's name. */
void tavo_options_begin(struct tavo_options *options, int argc, char *const *argv,
                        const char *const *valued)
{
    options->argc = argc;
    options->argv = argv;
    options->valued = valued;
    options->next = 0;
    options->ended = 0;
}

/* The name need not end in a NUL: for "--socket=/run/x" only the first 8 bytes are compared, and
   the equal length keeps "--sock" from matching. */
static int takes_value(const struct tavo_options *options, const char *name, size_t length)
{
    for (const char *const *v = options->valued; *v != NULL; ++v)
        if (strlen(*v) == length && memcmp(*v, name, length) == 0)
            return 1;
    return 0;
}

struct tavo_option tavo_options_next(struct tavo_options *options)
{
    struct tavo_option option = {TAVO_OPTION_END, NULL, 0, NULL};
    if (options->next >= options->argc)
        return option;
    const char *word = options->argv[options->next++];
    /* A lone "-" is an argument, and after "--" so is every word, even "--help". */
    if (options->ended || word[0] != '-' || word[1] == '\0') {
        option.kind = TAVO_OPTION_ARGUMENT;
        option.value = word;
        return option;
    }
    if (strcmp(word, "--") == 0) {
        options->ended = 1;
        /* With ended set, this goes one level deep at most: the next word is an argument or the
           end. */
        return tavo_options_next(options);
    }
    if (strcmp(word, "--help") == 0 || strcmp(word, "-h") == 0) {
        option.kind = TAVO_OPTION_HELP;
        return option;
    }
    /* The first '=' splits the word, so a value may hold more of them; "--name=" gives an empty
       value, not NO_VALUE. */
    const char *equals = strchr(word, '=');
    option.name = word;
    option.name_length = equals != NULL ? (size_t)(equals - word) : strlen(word);
    if (!takes_value(options, word, option.name_length)) {
        option.kind = TAVO_OPTION_UNKNOWN;
    } else if (equals != NULL) {
        option.kind = TAVO_OPTION_VALUED;
        option.value = equals + 1;
    } else if (options->next < options->argc) {
        option.kind = TAVO_OPTION_VALUED;
        /* The next word is taken whatever it looks like, even when it starts with a dash. */
        option.value = options->argv[options->next++];
    } else {
        option.kind = TAVO_OPTION_NO_VALUE;
    }
    return option;
}

void tavo_option_error(const struct tavo_option *option, char *text, size_t size)
{
    /* The precision stops the printing before any "=VALUE" that follows the name. */
    const int length = (int)option->name_length;
    if (option->kind == TAVO_OPTION_UNKNOWN)
        snprintf(text, size, "unknown option %.*s", length, option->name);
    else
        snprintf(text, size, "option %.*s needs a value", length, option->name);
}
