/* The little JSON the program's front handles itself, over jsmn's
 * tokenizer: a string quoted into a request, the check that parameters are
 * one object, and the two members of an answer line it acts on. The front
 * builds against a small C library of its own (see CMakeLists.txt), so it
 * takes a tokenizer that is one header and allocates nothing; what the
 * service then reads with the host's reader stays the service's to judge. */
#ifndef PLATFORM_WEBAPI_CLI_JSON_TEXT_H
#define PLATFORM_WEBAPI_CLI_JSON_TEXT_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* text as a JSON string, quotes and all, escaped as the host's writer
 * escapes (", \ and the control characters; other bytes as they are);
 * NULL when out of memory. free() it. */
char *tavo_json_quote(const char *text);

/* Whether the length bytes at text, blanks around it aside, are exactly one
 * JSON object nesting no deeper than max_depth levels (the object's own
 * counts as one). Only the structure is checked: what it is made of is the
 * service's to read. So a text that passes cannot close the object and
 * carry on beyond it. */
int tavo_json_is_object(const char *text, size_t length, int max_depth);

/* The error_code (an integer that fits an int) and the "error" string,
 * unescaped, of the answer line at line, which must be exactly one object;
 * *error is "" when it has no such string. Returns 0 when the line is not
 * such an object, or when out of memory; free() *error otherwise. */
int tavo_json_answer_members(const char *line, size_t length, int *error_code, char **error);

#ifdef __cplusplus
}
#endif

#endif /* PLATFORM_WEBAPI_CLI_JSON_TEXT_H */
