/* The front's JSON (json_text.h). */
#define _POSIX_C_SOURCE 200809L
#include "json_text.h"

#define JSMN_STATIC
#define JSMN_STRICT
#define JSMN_PARENT_LINKS
#include <jsmn.h>

#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Handles the JSON of a call to the service without building a tree: it checks that a text is one
   object, quotes a string, and takes error_code and error out of an answer line. Both readers
   start with tokenize, which fills a flat array of tokens holding offsets into the text and the
   index of their parent, and then walk that array. The text must therefore stay unchanged until
   they are done. They free the array themselves, while the strings handed out are allocated for
   the caller to free. */
struct tokens {
    jsmntok_t *token;
    int count;
};

/* Every token of text, the array grown as the tokenizer asks (it resumes
 * where it ran out); 0 when text is not JSON it reads, or out of memory. */
static int tokenize(const char *text, size_t length, struct tokens *out)
{
    /* Token offsets are ints, and jsmn stops at a zero byte, so anything after one would go
       unread. */
    if (length > INT_MAX || memchr(text, '\0', length) != NULL)
        return 0;
    jsmn_parser parser;
    jsmn_init(&parser);
    unsigned capacity = 32;
    jsmntok_t *tokens = NULL;
    for (;;) {
        /* The result goes to a second pointer because a failed realloc leaves the old block alive,
           to be freed after the loop. */
        jsmntok_t *grown = realloc(tokens, capacity * sizeof *tokens);
        if (grown == NULL)
            break;
        tokens = grown;
        const int count = jsmn_parse(&parser, text, length, tokens, capacity);
        /* The parser keeps its place, so it must not be initialised again when the array grows
           from 32 to 64 and on. The limit keeps the doubled size in bytes within an unsigned. */
        if (count == JSMN_ERROR_NOMEM && capacity <= UINT_MAX / 2 / sizeof *tokens) {
            capacity *= 2;
            continue;
        }
        /* Zero means blank text without a token, and a negative count means broken or unfinished
           JSON. */
        if (count <= 0)
            break;
        out->token = tokens;
        out->count = count;
        return 1;
    }
    free(tokens);
    return 0;
}

/* Whether the first token is an object that spans the whole text. */
static int one_object(const struct tokens *t, size_t length)
{
    return t->token[0].type == JSMN_OBJECT && (size_t)t->token[0].end == length;
}

static int is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Parents come before their children, so one pass counts every level. */
static int depth_within(const struct tokens *t, int max_depth)
{
    int *depth = malloc((size_t)t->count * sizeof *depth);
    if (depth == NULL)
        return 0;
    int within = 1;
    for (int i = 0; i < t->count && within; ++i) {
        const jsmntok_t *token = &t->token[i];
        const int container = token->type == JSMN_OBJECT || token->type == JSMN_ARRAY;
        /* Names and plain values take their parent's depth and only containers add one: in
           {"a":[1]} the object and "a" are at 1, the array and its 1 at 2. The root's parent is
           -1. */
        depth[i] = (token->parent < 0 ? 0 : depth[token->parent]) + container;
        within = depth[i] <= max_depth;
    }
    free(depth);
    return within;
}

/* Running out of memory gives 0 too, so 0 does not prove that the text is wrong. */
int tavo_json_is_object(const char *text, size_t length, int max_depth)
{
    /* one_object wants the object to end exactly at length, so "{} " must be cut from 3 to 2
       first. Leading blanks need no such care. */
    while (length > 0 && is_blank(text[length - 1]))
        --length;
    struct tokens t;
    if (!tokenize(text, length, &t))
        return 0;
    const int ok = one_object(&t, length) && depth_within(&t, max_depth);
    free(t.token);
    return ok;
}

char *tavo_json_quote(const char *text)
{
    static const char hex[] = "0123456789abcdef";
    const size_t length = strlen(text);
    if (length > (SIZE_MAX - 3) / 6)
        return NULL;
    char *quoted = malloc(6 * length + 3);
    if (quoted == NULL)
        return NULL;
    char *out = quoted;
    *out++ = '"';
    /* Read as unsigned, bytes from 0x80 up are not taken for control characters below, and UTF-8
       text is copied as it stands. */
    for (const unsigned char *c = (const unsigned char *)text; *c != '\0'; ++c) {
        const char *short_form = *c == '"'    ? "\\\""
                                 : *c == '\\' ? "\\\\"
                                 : *c == '\b' ? "\\b"
                                 : *c == '\f' ? "\\f"
                                 : *c == '\n' ? "\\n"
                                 : *c == '\r' ? "\\r"
                                 : *c == '\t' ? "\\t"
                                              : NULL;
        if (short_form != NULL) {
            memcpy(out, short_form, 2);
            out += 2;
        } else if (*c < 0x20) {
            memcpy(out, "\\u00", 4);
            /* The high half of the byte comes first: 0x1f ends in "1f". */
            out[4] = hex[*c >> 4];
            out[5] = hex[*c & 0xf];
            out += 6;
        } else {
            *out++ = (char)*c;
        }
    }
    *out++ = '"';
    *out = '\0';
    return quoted;
}

static int named(const char *text, const jsmntok_t *token, const char *name)
{
    const size_t length = strlen(name);
    /* Compares the name as written between its quotes, with no escapes undone. */
    return token->type == JSMN_STRING && (size_t)(token->end - token->start) == length &&
           memcmp(text + token->start, name, length) == 0;
}

/* A JSON integer (no fraction, exponent or leading zero) that fits an int. */
static int read_int(const char *text, const jsmntok_t *token, int *value)
{
    const char *c = text + token->start;
    const char *end = text + token->end;
    const int negative = c < end && *c == '-';
    c += negative;
    /* A lone "-" and "007" are refused here, "0" passes. true, false and null are primitives to
       jsmn as well and fail at the digit test below. */
    if (token->type != JSMN_PRIMITIVE || c == end || (*c == '0' && end - c > 1))
        return 0;
    long long magnitude = 0;
    for (; c < end; ++c) {
        if (*c < '0' || *c > '9')
            return 0;
        magnitude = magnitude * 10 + (*c - '0');
        /* One more than INT_MAX is let through because -2147483648 is a valid int. Testing at each
           digit also keeps a long number from overflowing magnitude. */
        if (magnitude > (long long)INT_MAX + 1)
            return 0;
    }
    if (!negative && magnitude > INT_MAX)
        return 0;
    *value = (int)(negative ? -magnitude : magnitude);
    return 1;
}

static unsigned hex4(const char *c)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char d = c[i];
        value = value * 16 + (unsigned)(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    return value;
}

/* Writes the bytes without a terminator and returns their count: U+20AC becomes e2 82 ac. This
   fits where the escape stood, as six characters give at most three bytes and a pair's twelve give
   four. */
static size_t put_utf8(unsigned code, char *out)
{
    if (code < 0x80) {
        out[0] = (char)code;
        return 1;
    }
    if (code < 0x800) {
        out[0] = (char)(0xc0 | code >> 6);
        out[1] = (char)(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = (char)(0xe0 | code >> 12);
        out[1] = (char)(0x80 | (code >> 6 & 0x3f));
        out[2] = (char)(0x80 | (code & 0x3f));
        return 3;
    }
    out[0] = (char)(0xf0 | code >> 18);
    out[1] = (char)(0x80 | (code >> 12 & 0x3f));
    out[2] = (char)(0x80 | (code >> 6 & 0x3f));
    out[3] = (char)(0x80 | (code & 0x3f));
    return 4;
}

/* The code point of the \u escape whose "u" is at s[*i], a surrogate pair
 * taken whole and a lone surrogate as U+FFFD; *i ends on its last digit. */
static unsigned code_point(const char *s, size_t n, size_t *i)
{
    const unsigned code = hex4(s + *i + 1);
    *i += 4;
    if (code < 0xd800 || code >= 0xe000)
        return code;
    /* *i is on the last digit now, so a second escape would fill the next six characters, the last
       of them at *i + 6. */
    if (code < 0xdc00 && *i + 6 < n && s[*i + 1] == '\\' && s[*i + 2] == 'u') {
        const unsigned low = hex4(s + *i + 3);
        /* If the second escape is no low surrogate, *i stays put and the caller decodes that
           escape by itself. */
        if (low >= 0xdc00 && low < 0xe000) {
            *i += 6;
            return 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
        }
    }
    return 0xfffd;
}

/* A string token's text, its escapes undone (the tokenizer has checked
 * them); never longer than the escaped text. */
static char *unescape(const char *text, const jsmntok_t *token)
{
    const char *s = text + token->start;
    const size_t n = (size_t)(token->end - token->start);
    char *plain = malloc(n + 1);
    if (plain == NULL)
        return NULL;
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] != '\\') {
            plain[out++] = s[i];
            continue;
        }
        switch (s[++i]) {
        case 'b': plain[out++] = '\b'; break;
        case 'f': plain[out++] = '\f'; break;
        case 'n': plain[out++] = '\n'; break;
        case 'r': plain[out++] = '\r'; break;
        case 't': plain[out++] = '\t'; break;
        case 'u': out += put_utf8(code_point(s, n, &i), plain + out); break;
        default: plain[out++] = s[i]; break; /* " \ and / */
        }
    }
    plain[out] = '\0';
    return plain;
}

int tavo_json_answer_members(const char *line, size_t length, int *error_code, char **error)
{
    struct tokens t;
    /* The line is not trimmed here, so a newline left at its end makes one_object fail and the
       result 0. */
    if (!tokenize(line, length, &t))
        return 0;
    const jsmntok_t *code = NULL;
    const jsmntok_t *text = NULL;
    /* The root's members' names: a value's parent is its name. As the
     * host's reader does, the last of a name counts. */
    for (int i = 1; one_object(&t, length) && i + 1 < t.count; ++i) {
        /* In {"a":{"error_code":5},"error_code":0} the inner name has token 2 as its parent and is
           passed over, so the code read is 0. */
        if (t.token[i].parent != 0 || t.token[i + 1].parent != i)
            continue;
        if (named(line, &t.token[i], "error_code"))
            code = &t.token[i + 1];
        else if (named(line, &t.token[i], "error"))
            text = &t.token[i + 1];
    }
    int ok = code != NULL && read_int(line, code, error_code);
    /* A missing error, or one that is not a string, becomes an allocated empty string, so after
       success the caller has something to free in either case. */
    if (ok) {
        *error = text != NULL && text->type == JSMN_STRING ? unescape(line, text) : strdup("");
        ok = *error != NULL;
    }
    free(t.token);
    return ok;
}
