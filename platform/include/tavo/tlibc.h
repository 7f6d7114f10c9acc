/*
 * libtavocore: the appliance's core library.
 *
 * Plain C functions for key-value and sectioned files, line reading, a string
 * list and a string hash, trimming, child processes and per-thread error
 * information. Every function is safe to call from several threads at once as
 * long as the threads do not share a container.
 *
 * Results: -1 is a failure; where a lookup can miss, 0 means absent and a
 * positive value means found. Allocators and TLIBCPopen answer NULL on
 * failure. Every failure records an error (TLIBCErrGet and friends) for the
 * calling thread; a success leaves the record as it was. A miss of a lookup
 * is not a failure and records nothing.
 *
 * File syntaxes
 *   Key-value files: lines "key=value". Blank lines and lines whose first
 *   character is '#' are skipped. The key is everything before the first '=',
 *   the value everything after it, as it stands; only the line terminator
 *   ("\n" or "\r\n") is removed. When a key occurs more than once the last
 *   occurrence wins.
 *   Sectioned (INI) files: "[NAME]" opens a section, "key=value" lines belong
 *   to the section above them. Blank lines and lines whose first non-blank
 *   character is '#' or ';' are skipped. Section names, keys and values are
 *   trimmed of surrounding blanks (space, tab, "\r"). Any other line, a key
 *   before the first section, or a NUL byte makes the whole file unreadable
 *   (TLIBC_E_FORMAT). When a section occurs more than once its blocks are
 *   read as one; a later key replaces an earlier one.
 *   Files are written as "[NAME]" followed by one "key=value" line per key,
 *   with nothing around the '=', and are only ever replaced whole: a new file
 *   is written beside the old one, synced, given the old file's mode (and,
 *   for root, its owner) and renamed over it, then the directory is synced,
 *   so a reader meets either the old or the new file. A writer that dies
 *   before its rename leaves its new file behind (the file's name followed
 *   by ".tlibc-new-" and six characters); the next write of the same file
 *   removes it (a folder that opens but cannot be read to its end fails the
 *   write with TLIBC_E_READ), and leaves alone one that a live writer holds:
 *   a writer holds an flock on its new file until the rename, and a write
 *   whose new file cannot be locked fails (TLIBC_E_OPEN), so the file system
 *   must support flock (every local one of Linux does). A symbolic link at
 *   the path is followed and its target replaced; but root does not follow
 *   one that another user owns in a folder that others than its owner may
 *   write (TLIBC_E_OPEN, EACCES), which could point its write anywhere.
 *   Writing rewrites the whole file in this form: comments and blank lines
 *   are not kept.
 *   Line files: each line without its "\n" (a "\r" stays); a NUL byte is
 *   an error (TLIBC_E_FORMAT).
 */
#ifndef TAVO_TLIBC_H
#define TAVO_TLIBC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TLIBC_API __attribute__((visibility("default")))

/*
 * String list. Opaque apart from the header below: the item count is the
 * second field and callers may read it directly. Items live in the same
 * allocation as the header, so a call that adds items may move the list:
 * such calls take the address of the caller's variable and update it.
 */
typedef struct TLIBCSzList {
    int32_t capacity; /* item slots allocated */
    int32_t count;    /* items in use */
} TLIBCSzList;

/*
 * String hash: keys and values are strings, copied in. Iteration and writing
 * keep the order in which keys were first inserted. Like the list it may move
 * when it grows, so setters take the address of the caller's variable.
 */
typedef struct TLIBCSzHash TLIBCSzHash;

/* Error codes (TLIBCErrGet). They fit in 16 bits. */
/* clang-format off */
enum {
    TLIBC_E_NONE = 0x0000,    /* nothing has failed on this thread */
    TLIBC_E_INVAL = 0x0101,   /* bad argument: NULL, out of range, unsupported flag */
    TLIBC_E_NOMEM = 0x0102,   /* allocation failed */
    TLIBC_E_NOENT = 0x0201,   /* file does not exist */
    TLIBC_E_OPEN = 0x0202,    /* file could not be opened or created */
    TLIBC_E_READ = 0x0203,    /* read failed */
    TLIBC_E_WRITE = 0x0204,   /* write failed (for example, the file system is full) */
    TLIBC_E_SYNC = 0x0205,    /* fsync failed */
    TLIBC_E_RENAME = 0x0206,  /* the new file could not be renamed into place */
    TLIBC_E_FORMAT = 0x0207,  /* a file's syntax is broken, or a key/value cannot be written in it */
    TLIBC_E_TOOLONG = 0x0208, /* a value does not fit the caller's buffer */
    TLIBC_E_SPAWN = 0x0301,   /* a child process could not be started */
    TLIBC_E_WAIT = 0x0302,    /* waiting for a child failed */
    TLIBC_E_CHILD = 0x0303,   /* the child ended with a non-zero status or by a signal */
    TLIBC_E_TIMEOUT = 0x0304  /* the child ran longer than TLIBC_EXEC_TIMEOUT_MS and was killed */
};
/* clang-format on */

/* ---- error information (per thread) ---- */

/* Last error code recorded on this thread, TLIBC_E_NONE if none. */
TLIBC_API int TLIBCErrGet(void);
/* Source file of the library that recorded it ("-" if none); never NULL. */
TLIBC_API const char *TLIBCErrorGetFile(void);
/* Line in that file (0 if none). */
TLIBC_API int TLIBCErrorGetLine(void);
/* errno seen when the error was recorded (0 if none or not applicable). */
TLIBC_API int TLIBCErrorGetErrno(void);
/* The line (from 1) of the file being read where its syntax broke, with
 * TLIBC_E_FORMAT from a file reader; 0 for any other record. */
TLIBC_API int TLIBCErrorGetInputLine(void);
/* Forget this thread's record, for a caller that starts a new unit of work. */
TLIBC_API void TLIBCErrClear(void);

/* ---- containers ---- */

/* A new list / hash; size is the initial number of slots (at least 1). */
TLIBC_API TLIBCSzList *TLIBCSzListAlloc(int size);
TLIBC_API TLIBCSzHash *TLIBCSzHashAlloc(int size);
/* Both accept NULL. */
TLIBC_API void TLIBCSzListFree(TLIBCSzList *list);
TLIBC_API void TLIBCSzHashFree(TLIBCSzHash *hash);

/* Append a copy of item; may move *list. Returns the new count. */
TLIBC_API int TLIBCSzListAdd(TLIBCSzList **list, const char *item);
/* The item at index (from 0) as a writable string, or NULL when out of range. */
TLIBC_API char *TLIBCSzListGet(TLIBCSzList *list, int index);

/* The value of key, or NULL when absent. */
TLIBC_API const char *TLIBCSzHashGetValue(TLIBCSzHash *hash, const char *key);
/* Set key to a copy of value, replacing an earlier value in place; may move
 * *hash. Returns 1 on success. */
TLIBC_API int TLIBCSzHashSetValue(TLIBCSzHash **hash, const char *key, const char *value);
/* Number of keys. */
TLIBC_API int TLIBCSzHashCount(TLIBCSzHash *hash);
/* The index-th key and value in insertion order; 1 when found, 0 past the end. */
TLIBC_API int TLIBCSzHashGetAt(TLIBCSzHash *hash, int index, const char **key, const char **value);

/* ---- strings ---- */

#define TLIBC_TRIM_BOTH 0
#define TLIBC_TRIM_LEFT 1
#define TLIBC_TRIM_RIGHT 2
/* Trim blanks (isspace) off str in place; returns the new length. */
TLIBC_API int TLIBCStrTrimSpace(char *str, int how);

/* ---- files ---- */

/* Flags of TLIBCFileGetKeyValue. */
#define TLIBC_KV_RAW 0  /* value as it stands (only the line terminator removed) */
#define TLIBC_KV_TRIM 1 /* key and value compared / returned trimmed of blanks */

/* Read key from a key-value file into value (size bytes with the zero).
 * 1 when found, 0 when absent, negative on error; a value that does not fit
 * is an error (TLIBC_E_TOOLONG), never silently cut. */
TLIBC_API int TLIBCFileGetKeyValue(const char *path, const char *key, char *value, size_t size,
                                   int flags);

/* 1 when something exists at path (any file type), 0 when not, negative on error. */
TLIBC_API int TLIBCFileExist(const char *path);

/* Make path exist as a file: create it empty (mode 0644 less umask) when
 * absent, leave an existing file alone (which the caller need not be able to
 * write). 0 on success; a directory at path fails with EISDIR. */
TLIBC_API int TLIBCFileTouch(const char *path);

/* Put the keys and values of section into *hash (added to what it holds;
 * may move *hash). 1 when the section exists, 0 when it does not, negative
 * when the file cannot be read or parsed. A missing file is an error. */
TLIBC_API int TLIBCFileGetSection(const char *path, const char *section, TLIBCSzHash **hash);

/* Flags of TLIBCFileAddSection. */
/* clang-format off */
#define TLIBC_SECTION_REPLACE 0 /* the section replaces one of that name; other sections are kept */
/* clang-format on */
/* Write section with every key and value of hash into the file, which must
 * exist and be readable; the file is replaced whole (see above). 1 on
 * success, 0 or negative on failure. Keys or values that the syntax cannot
 * carry (empty key, '=', '[' or line breaks in a key, a key starting with
 * '#' or ';', line breaks in a value, blanks around either) are refused with
 * TLIBC_E_FORMAT. */
TLIBC_API int TLIBCFileAddSection(const char *path, const char *section, TLIBCSzHash *hash,
                                  int flags);

/* Append each line of the file to *list, without its "\n"; may move *list.
 * Returns the number of lines read, negative on error. */
TLIBC_API int TLIBCFileReadLines(const char *path, TLIBCSzList **list);

/* ---- child processes ----
 *
 * Children are started with posix_spawn (no shell, no copy of the caller's
 * page tables); the program path is used as given and the arguments are
 * passed unchanged.
 *
 * TLIBCPopen always applies what TLIBC_EXEC_DEFAULT selects below, apart from
 * waiting (TLIBCPclose does that) and standard output (the stream); its
 * child is bounded by TLIBC_EXEC_TIMEOUT_MS from its start, reading and
 * writing the stream included.
 */

/* Option mask of TLIBCExecl. */
/* clang-format off */
#define TLIBC_EXEC_WAIT 0x01             /* wait for the child to end (required) */
#define TLIBC_EXEC_CLOSE_FDS 0x02        /* close every descriptor above 2 in the child,
                                            whatever its close-on-exec flag */
#define TLIBC_EXEC_SEARCH_PATH 0x04      /* look a name without '/' up on the caller's PATH */
#define TLIBC_EXEC_STDIN_NULL 0x08       /* standard input from /dev/null */
#define TLIBC_EXEC_STDOUT_TO_STDERR 0x10 /* the child's standard output goes to the
                                            caller's standard error, never its stdout */
#define TLIBC_EXEC_TIMEOUT 0x20          /* run the child in a process group of its own and
                                            kill that group after TLIBC_EXEC_TIMEOUT_MS */
#define TLIBC_EXEC_KEEP_ENV 0x40         /* pass the caller's environment; without it the
                                            child gets PATH=/usr/sbin:/usr/bin:/sbin:/bin
                                            and LANG=C only */
#define TLIBC_EXEC_RESET_SIGNALS 0x80    /* default signal dispositions and an empty signal
                                            mask in the child */
#define TLIBC_EXEC_STDERR_TO_OUTPUT 0x100 /* TLIBCExecPipe only: the child's standard error
                                             is collected with its standard output */
/* What the platform's callers pass: wait, close descriptors, stdin from
 * /dev/null, stdout kept off the caller's stdout, bounded run time in a group
 * of its own, fixed environment, reset signals. */
#define TLIBC_EXEC_DEFAULT                                                           \
    (TLIBC_EXEC_WAIT | TLIBC_EXEC_CLOSE_FDS | TLIBC_EXEC_STDIN_NULL |                 \
     TLIBC_EXEC_STDOUT_TO_STDERR | TLIBC_EXEC_TIMEOUT | TLIBC_EXEC_RESET_SIGNALS) /* 187 */
/* Run-time bound of TLIBC_EXEC_TIMEOUT: long enough for a full firewall
 * restart on a slow appliance. */
#define TLIBC_EXEC_TIMEOUT_MS 60000
/* clang-format on */

/* Run path with the arguments that follow (a NULL ends them; at most 64) and
 * wait for it; the child's argv[0] is path.
 * 0 when it exited with status 0; its exit status (1-255) when it exited
 * otherwise; 128 + the signal number when a signal ended it (both record
 * TLIBC_E_CHILD); -1 when it could not be started or waited for, or ran past
 * the bound (TLIBC_E_SPAWN, TLIBC_E_WAIT, TLIBC_E_TIMEOUT).
 * A mask without TLIBC_EXEC_WAIT is refused (TLIBC_E_INVAL): the library never
 * leaves a child it has not reaped. A child that cannot be waited for is
 * killed (with its process group under TLIBC_EXEC_TIMEOUT) and reaped before
 * the call answers TLIBC_E_WAIT. */
TLIBC_API int TLIBCExecl(const char *path, int options, ...) __attribute__((sentinel));

/* Run path with argv (argv[0] first, a NULL ends it; at most 64 after it) as
 * TLIBCExecl does, with the input_size bytes of input on its standard input
 * and its standard output (with TLIBC_EXEC_STDERR_TO_OUTPUT its standard
 * error too) collected into *output: a NUL-terminated buffer of
 * *output_size bytes (NULs may stand inside) that the caller frees, set
 * whatever the result, NULL only when it could not be allocated. Writing,
 * reading and waiting together are bounded under TLIBC_EXEC_TIMEOUT. The
 * result is coded as TLIBCExecl's; a child that stops reading its input
 * before the end is not a failure of the call (its status tells). The
 * caller ignores SIGPIPE, as a writer to any pipe must. */
TLIBC_API int TLIBCExecPipe(const char *path, char *const argv[], int options, const char *input,
                            size_t input_size, char **output, size_t *output_size);

/* Start path with the arguments that follow (a NULL ends them) and answer a
 * stream of its standard output (mode "r") or input (mode "w"; its output
 * then goes to the caller's standard error), or NULL when it cannot be
 * started. The stream must be closed with TLIBCPclose, which waits for the
 * child to end. Once TLIBC_EXEC_TIMEOUT_MS have passed since the start, a
 * read or write of the stream fails (ETIMEDOUT) instead of waiting, the
 * child and its process group are killed, and TLIBCPclose answers -1 with
 * TLIBC_E_TIMEOUT. */
TLIBC_API FILE *TLIBCPopen(const char *path, const char *mode, ...) __attribute__((sentinel));
/* Close a stream of TLIBCPopen and reap its child; the result is coded as
 * TLIBCExecl's, and a child that cannot be waited for is killed with its
 * process group and reaped as there. A stream that TLIBCPopen did not open
 * is refused. */
TLIBC_API int TLIBCPclose(FILE *stream);

#ifdef __cplusplus
}
#endif

#endif /* TAVO_TLIBC_H */
