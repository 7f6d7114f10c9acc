/* iptables_security_apply: the part of iptables_security.sh's start and
 * restart that every update runs and that grows with the interfaces. It
 * reads the rules in force, lists the interfaces, reads their settings
 * files, builds the rule set and applies it, IPv4 then IPv6, starting each
 * tool itself: a shell script would pay for an interpreter, for a shell
 * around each restore and for a fork around every tool on every run. The
 * script keeps the rest of the run (the update in flight, the deletion of
 * connections, the putting back on failure, the logging), and its header
 * says what the settings and the rules mean. It is C on the small static C
 * library where the build has one, as the web-API front is: it starts on
 * every update, and glibc's start-up alone cost it more than its own work at
 * a few interfaces (bench/NOTES.md).
 *
 * Usage, by the script alone:
 *
 *   iptables_security_apply FILTER_CHAIN RAW_CHAIN MARK_MASK CONF_DIR NET_DIR WAIT [IN_FLIGHT]
 *
 * IN_FLIGHT, when not empty, is the temporary settings file of the update in
 * flight, read in place of its interface's settings file. WAIT is the
 * restores' -w. On standard output:
 *   what the restores printed, their standard error too (any lines)
 *   =saved              only when a restore failed: then the output of
 *   the rules in force  iptables-save as it was read, the IPv4 rules before
 *                       the run
 *   =flush
 *   the connection marks that were set before and are no longer, one a line
 *   =end
 * Exit status:
 *   0  applied
 *   2  a settings file is not a readable file, is malformed or holds a NUL
 *      byte: named (with the line) on standard error; nothing was applied
 *      and nothing is printed on standard output
 *   3  the rules in force could not be read, or an interface's name is not
 *      usable in a rule: standard output says which; nothing was applied
 *   4  iptables-restore failed; 5 ip6tables-restore failed after the IPv4
 *      part went in
 *   6  the program itself failed (memory): the script fails the run
 *   1  usage */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static const char kProgram[] = "iptables_security_apply";
enum {
    kApplied = 0,
    kUsage = 1,
    kUnreadable = 2,
    kNotApplied = 3, /* the rules in force unread, or a name unusable */
    kIpv4Failed = 4,
    kIpv6Failed = 5,
    kBroken = 6,
};

struct config {
    const char *filter_chain;
    const char *raw_chain;
    const char *mark_mask;
    const char *conf_dir;
    const char *net_dir;
    const char *wait;
    const char *in_flight;
};

/* The switches (0 PPTP, 1 IPsec, 2 L2TP): the suffix of each one's chain and
 * its key in the SETTINGS section. */
#define SWITCHES 3
static const char *const kSuffix[SWITCHES] = {"PPTP", "IPSEC", "L2TP"};
static const char *const kKeys[SWITCHES] = {"pptp_passthrough_enable", "ipsec_passthrough_enable",
                                            "l2tp_passthrough_enable"};

/* How each new connection is sorted into the chain of its switch, once.
 * Numbers, not names: iptables-restore looks a name up through NSS. In IPv6
 * AH is an extension header, which -p looks past. */
struct sort {
    int sw;
    const char *ipv4;
    const char *ipv6;
};
/* clang-format off */
static const struct sort kSorts[] = {
    {0, "-p 6 -m tcp --dport 1723", NULL},
    {0, "-p 47", NULL},
    {1, "-p 17 -m udp --dport 500", NULL},
    {1, "-p 17 -m udp --dport 4500", NULL},
    {1, "-p 50", NULL},
    {1, "-p 51", "-m ah"},
    {2, "-p 17 -m udp --dport 1701", NULL},
};
/* clang-format on */
static const char kHelperMatch[] = "-p 6 -m tcp --dport 1723";

/* Bits 16-31 of a connection mark hold ifindex * 4 + switch number. */
#define MAX_MARKED_INDEX 8191UL

/* ---- text ---- */

/* A short-lived program has one answer to a failed allocation: the run
 * fails, and the script says so. */
static void out_of_memory(void)
{
    fprintf(stderr, "%s: out of memory\n", kProgram);
    exit(kBroken);
}

static void *grow(void *data, size_t count, size_t size)
{
    void *more = count > SIZE_MAX / size ? NULL : realloc(data, count * size);
    if (more == NULL)
        out_of_memory();
    return more;
}

/* Bytes that may hold NULs, always followed by one. */
struct text {
    char *data;
    size_t size;
    size_t room;
};

static void text_add(struct text *t, const char *s, size_t n)
{
    if (t->data == NULL || n >= t->room - t->size) {
        if (n > SIZE_MAX / 2 - t->size - 1)
            out_of_memory();
        t->room = (t->size + n + 1) * 2;
        t->data = grow(t->data, t->room, 1);
    }
    memcpy(t->data + t->size, s, n);
    t->size += n;
    t->data[t->size] = '\0';
}

/* Appends each string up to the terminating null pointer (TEXT_CAT puts it
 * there). */
__attribute__((sentinel)) static void text_cat(struct text *t, ...)
{
    va_list args;
    va_start(args, t);
    for (const char *s = va_arg(args, const char *); s != NULL; s = va_arg(args, const char *))
        text_add(t, s, strlen(s));
    va_end(args);
}

#define TEXT_CAT(t, ...) text_cat((t), __VA_ARGS__, (const char *)NULL)

/* A string of its own, from n bytes of s. */
static char *copy_of(const char *s, size_t n)
{
    char *copy = grow(NULL, n + 1, 1);
    memcpy(copy, s, n);
    copy[n] = '\0';
    return copy;
}

/* A part of a text. */
struct view {
    const char *p;
    size_t n;
};

static bool view_is(struct view v, const char *s)
{
    return v.n == strlen(s) && memcmp(v.p, s, v.n) == 0;
}

static bool view_starts(struct view v, const char *s)
{
    const size_t n = strlen(s);
    return v.n >= n && memcmp(v.p, s, n) == 0;
}

/* The offset of c in v, or v.n. */
static size_t view_find(struct view v, char c)
{
    const char *at = memchr(v.p, c, v.n);
    return at == NULL ? v.n : (size_t)(at - v.p);
}

static struct view view_from(struct view v, size_t offset)
{
    return (struct view){v.p + offset, v.n - offset};
}

static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

static struct view trim(struct view v)
{
    while (v.n > 0 && is_blank(v.p[0]))
        v = view_from(v, 1);
    while (v.n > 0 && is_blank(v.p[v.n - 1]))
        --v.n;
    return v;
}

/* Takes the next line of rest, without its newline, into line: the last one
 * also when no newline ends it. False when rest is used up. */
static bool next_line(struct view *rest, struct view *line)
{
    if (rest->n == 0)
        return false;
    const size_t end = view_find(*rest, '\n');
    *line = (struct view){rest->p, end};
    *rest = view_from(*rest, end < rest->n ? end + 1 : end);
    return true;
}

/* A set of strings: added in any order, then sorted once and looked up. */
struct strings {
    char **items;
    size_t count;
    size_t room;
};

static void strings_add(struct strings *set, char *owned)
{
    if (set->count == set->room) {
        set->room = set->room * 2 + 16;
        set->items = grow(set->items, set->room, sizeof(char *));
    }
    set->items[set->count++] = owned;
}

static int compare_strings(const void *a, const void *b)
{
    return strcmp(*(char *const *)a, *(char *const *)b);
}

/* Sorted by byte, each string once. */
static void strings_settle(struct strings *set)
{
    if (set->count == 0)
        return;
    qsort(set->items, set->count, sizeof(char *), compare_strings);
    size_t kept = 1;
    for (size_t i = 1; i < set->count; ++i) {
        if (strcmp(set->items[i], set->items[kept - 1]) == 0)
            free(set->items[i]);
        else
            set->items[kept++] = set->items[i];
    }
    set->count = kept;
}

/* Only after strings_settle. */
static bool strings_has(const struct strings *set, const char *s)
{
    return set->count > 0 &&
           bsearch(&s, set->items, set->count, sizeof(char *), compare_strings) != NULL;
}

static void strings_free(struct strings *set)
{
    for (size_t i = 0; i < set->count; ++i)
        free(set->items[i]);
    free(set->items);
}

/* Reads what the regular file open on fd holds: a read shorter than asked
 * for is its end. */
static bool read_regular(int fd, struct text *content)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text_add(content, buffer, (size_t)n);
        if (n < (ssize_t)sizeof(buffer))
            return true;
    }
}

static bool write_all(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        data += n;
        size -= (size_t)n;
    }
    return true;
}

static void print_text(const struct text *t)
{
    fflush(stdout); /* what was printed comes first */
    write_all(STDOUT_FILENO, t->data == NULL ? "" : t->data, t->size);
}

/* ---- the rules in force ---- */

/* What the dumps tell about this script's rules: how many hooks jump to its
 * top chain of each table in each family, and which connection marks its
 * chains set. */
enum table { kOther, kFilter, kRaw };
struct rules_in_force {
    const struct config *config;
    char family;
    enum table table;
    int hooks[2][2]; /* [IPv6][raw] */
    struct strings marks;
};

static bool mine(const struct rules_in_force *r, struct view chain)
{
    if (r->table == kRaw)
        return view_is(chain, r->config->raw_chain);
    const char *top = r->config->filter_chain;
    const size_t n = strlen(top);
    if (view_is(chain, top))
        return true;
    if (chain.n <= n + 1 || !view_starts(chain, top) || chain.p[n] != '_')
        return false;
    for (int s = 0; s < SWITCHES; ++s) {
        if (view_is(view_from(chain, n + 1), kSuffix[s]))
            return true;
    }
    return false;
}

/* " -j " and the chain, exactly. */
static bool jumps_to(struct view v, const char *chain)
{
    return view_starts(v, " -j ") && view_is(view_from(v, 4), chain);
}

static void read_rule_line(struct rules_in_force *r, struct view line)
{
    if (line.n == 0 || line.p[0] == '#')
        return;
    if (line.p[0] == '=') {
        r->family = line.n > 1 ? line.p[1] : '4';
        r->table = kOther;
        return;
    }
    if (line.p[0] == '*') {
        r->table = view_is(line, "*filter") ? kFilter : view_is(line, "*raw") ? kRaw : kOther;
        return;
    }
    if (r->table == kOther || !view_starts(line, "-A "))
        return;
    const struct view rest = view_from(line, 3);
    const struct view chain = {rest.p, view_find(rest, ' ')};
    const bool raw = r->table == kRaw;
    if (view_is(chain, raw ? "PREROUTING" : "FORWARD")) {
        const char *top = raw ? r->config->raw_chain : r->config->filter_chain;
        if (jumps_to(view_from(rest, chain.n), top) && (r->family == '4' || r->family == '6'))
            ++r->hooks[r->family == '6'][raw];
        return;
    }
    if (!mine(r, chain))
        return;
    static const char kSetMark[] = " --set-xmark ";
    const char *at = memmem(line.p, line.n, kSetMark, sizeof(kSetMark) - 1);
    if (at == NULL)
        return;
    const struct view mark = view_from(line, (size_t)(at - line.p) + sizeof(kSetMark) - 1);
    strings_add(&r->marks, copy_of(mark.p, view_find(mark, ' ')));
}

static void read_rules(struct rules_in_force *r, const struct text *dump)
{
    struct view rest = {dump->data, dump->size};
    for (struct view line; next_line(&rest, &line);)
        read_rule_line(r, line);
}

/* ---- the interfaces and their settings ---- */

struct interface {
    char *name;
    char *conf;           /* its settings file, NULL for none */
    struct text settings; /* what that file holds */
    bool gone;
    unsigned long ifindex;
    bool on[SWITCHES];
};

struct interfaces {
    struct interface *items;
    size_t count;
    size_t room;
};

static void interfaces_free(struct interfaces *list)
{
    for (size_t i = 0; i < list->count; ++i) {
        free(list->items[i].name);
        free(list->items[i].conf);
        free(list->items[i].settings.data);
    }
    free(list->items);
}

/* Interface names reach the restore input. The kernel allows names that
 * iptables reads otherwise ("+" is a wildcard, "!" a negation) or that the
 * input would split, so only this conservative form is written into a rule;
 * any other name fails the run rather than leave its traffic ungoverned. */
static bool usable_name(const char *name)
{
    const size_t n = strlen(name);
    if (n == 0 || n > 15 || name[0] == '.' || name[0] == '-')
        return false;
    for (const char *c = name; *c != '\0'; ++c) {
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
              *c == '_' || *c == '.' || *c == '-'))
            return false;
    }
    return true;
}

/* The entries of dir in the order the shell's patterns *, .[!.]* and ..?*
 * in dir list them: each of the three groups sorted on its own. A
 * folder that cannot be read lists nothing, as those patterns would. */
static void list_names(int dir, struct strings groups[3])
{
    DIR *stream = dir < 0 ? NULL : fdopendir(fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (stream == NULL)
        return;
    for (const struct dirent *entry; (entry = readdir(stream)) != NULL;) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        const int group = name[0] != '.' ? 0 : name[1] != '.' ? 1 : 2;
        strings_add(&groups[group], copy_of(name, strlen(name)));
    }
    closedir(stream);
    for (int g = 0; g < 3; ++g)
        strings_settle(&groups[g]);
}

/* The index of the interface name in the folder net: the kernel's, asked by
 * name (sock: any socket of the network namespace), or else from its ifindex
 * file: false when name is not a folder (/sys/class/net also holds plain
 * files, such as bonding_masters). An interface that went away since it was
 * listed (a PPP link that dropped) is gone: it gets no rules, as nothing
 * enters on it any more. The kernel's answer needs no path walk in sysfs,
 * which cost most of a run's own work at 64 interfaces (bench/NOTES.md). */
static bool read_index(int net, int sock, struct interface *iface)
{
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    if (sock >= 0 && strlen(iface->name) < sizeof(request.ifr_name)) {
        strcpy(request.ifr_name, iface->name);
        if (ioctl(sock, SIOCGIFINDEX, &request) == 0 && request.ifr_ifindex > 0) {
            const unsigned long index = (unsigned long)request.ifr_ifindex;
            iface->ifindex = index > MAX_MARKED_INDEX ? MAX_MARKED_INDEX + 1 : index;
            iface->gone = false;
            return true;
        }
    }
    iface->gone = true;
    struct text path = {0};
    TEXT_CAT(&path, iface->name, "/ifindex");
    const int fd = openat(net, path.data, O_RDONLY | O_CLOEXEC);
    free(path.data);
    struct stat st;
    if (fd < 0)
        return errno != ENOTDIR && fstatat(net, iface->name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    char text[32];
    const ssize_t n = read(fd, text, sizeof(text));
    close(fd);
    const struct view got = {text, n > 0 ? (size_t)n : 0};
    const struct view first = {got.p, view_find(got, '\n')};
    unsigned long index = 0;
    for (size_t i = 0; i < first.n; ++i) {
        if (first.p[i] < '0' || first.p[i] > '9')
            return true;
        index = index * 10 + (unsigned long)(first.p[i] - '0');
        if (index > MAX_MARKED_INDEX)
            index = MAX_MARKED_INDEX + 1;
    }
    if (first.n == 0)
        return true;
    iface->ifindex = index;
    iface->gone = false;
    return true;
}

/* Opens and reads the settings file of iface (its name in the folder conf,
 * the update in flight's in place of its own): false, with the file named
 * on standard error, when anything but a readable regular file stands
 * there (a folder, a dangling link), or nothing where the update in flight
 * wrote its file. Opened first, as the core library opens what it reads. */
static bool read_conf(int conf, const struct config *config, struct interface *iface)
{
    struct text file = {0};
    struct text path = {0};
    TEXT_CAT(&file, iface->name, ".conf");
    TEXT_CAT(&path, config->conf_dir, "/", file.data);
    const bool in_flight = strncmp(path.data, config->in_flight, path.size) == 0 &&
                           strcmp(config->in_flight + path.size, ".tmp") == 0;
    if (in_flight) {
        TEXT_CAT(&file, ".tmp");
        TEXT_CAT(&path, ".tmp");
    }
    iface->conf = path.data;
    const int fd = openat(conf, file.data, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat st;
    bool done =
        fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && read_regular(fd, &iface->settings);
    const bool missing = !done && fd < 0 && errno == ENOENT &&
                         fstatat(conf, file.data, &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (fd >= 0)
        close(fd);
    free(file.data);
    if (missing && !in_flight) {
        free(iface->conf);
        iface->conf = NULL;
        done = true;
    } else if (!done) {
        fprintf(stderr, "%s: not a readable file\n", iface->conf);
    }
    return done;
}

/* The interfaces of net_dir (its folders) and the settings file of each: 0,
 * or the run's status with what is wrong reported (see the header). */
static int list_interfaces(const struct config *config, struct interfaces *list, struct text *out)
{
    const int net = open(config->net_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int conf = open(config->conf_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct strings groups[3] = {{0}};
    list_names(net, groups);
    int status = 0;
    for (int g = 0; g < 3 && status == 0; ++g) {
        for (size_t i = 0; i < groups[g].count && status == 0; ++i) {
            struct interface iface = {.name = groups[g].items[i]};
            groups[g].items[i] = NULL;
            if (!read_index(net, sock, &iface)) {
                free(iface.name);
                continue;
            }
            if (list->count == list->room) {
                list->room = list->room * 2 + 16;
                list->items = grow(list->items, list->room, sizeof(struct interface));
            }
            list->items[list->count++] = iface;
            if (!usable_name(iface.name)) {
                TEXT_CAT(out, "interface name not usable in a rule: ", iface.name, "\n");
                status = kNotApplied;
            } else if (!read_conf(conf, config, &list->items[list->count - 1])) {
                status = kUnreadable;
            }
        }
    }
    for (int g = 0; g < 3; ++g)
        strings_free(&groups[g]);
    const int fds[] = {net, conf, sock};
    for (size_t i = 0; i < sizeof(fds) / sizeof(fds[0]); ++i) {
        if (fds[i] >= 0)
            close(fds[i]);
    }
    return status;
}

/* One line of a settings file, as the core library reads sectioned files:
 * false for a malformed one. */
static bool read_settings_line(struct view raw, struct view *section, bool on[SWITCHES])
{
    const struct view line = trim(raw);
    if (line.n == 0 || line.p[0] == '#' || line.p[0] == ';')
        return true;
    if (line.p[0] == '[') {
        if (line.n < 2 || line.p[line.n - 1] != ']')
            return false;
        const struct view name = trim((struct view){line.p + 1, line.n - 2});
        if (name.n == 0 || view_find(name, '[') < name.n || view_find(name, ']') < name.n)
            return false;
        *section = name;
        return true;
    }
    const size_t eq = view_find(line, '=');
    if (eq == line.n || section->n == 0)
        return false;
    const struct view key = trim((struct view){line.p, eq});
    if (key.n == 0)
        return false;
    for (int s = 0; s < SWITCHES; ++s) {
        if (view_is(*section, "SETTINGS") && view_is(key, kKeys[s]))
            on[s] = view_is(trim(view_from(line, eq + 1)), "yes");
    }
    return true;
}

/* The switches of iface from its settings file; false, with the file and
 * line named on standard error, when it is malformed. */
static bool read_settings(struct interface *iface)
{
    struct view section = {"", 0};
    struct view rest = {iface->settings.data, iface->settings.size};
    struct view line;
    for (int number = 1; next_line(&rest, &line); ++number) {
        /* The core library refuses a file that holds a NUL byte anywhere. */
        if (view_find(line, '\0') < line.n) {
            fprintf(stderr, "%s: NUL byte in a settings file\n", iface->conf);
            return false;
        }
        if (!read_settings_line(line, &section, iface->on)) {
            fprintf(stderr, "%s:%d: malformed line\n", iface->conf, number);
            return false;
        }
    }
    return true;
}

/* ---- the rule set ---- */

static char *mark_of(const struct config *config, const struct interface *iface, int sw)
{
    char number[32];
    snprintf(number, sizeof(number), "0x%lx/",
             (iface->ifindex * 4 + (unsigned long)sw + 1) * 65536);
    struct text mark = {0};
    TEXT_CAT(&mark, number, config->mark_mask);
    return mark.data;
}

static void hooks_of(struct text *rules, int hooks, const char *builtin, const char *chain)
{
    for (int h = 0; h < hooks; ++h)
        TEXT_CAT(rules, "-D ", builtin, " -j ", chain, "\n");
    TEXT_CAT(rules, "-I ", builtin, " 1 -j ", chain, "\nCOMMIT\n");
}

static void raw_part(struct text *rules, const struct config *config, const struct interfaces *list,
                     int hooks)
{
    const char *chain = config->raw_chain;
    TEXT_CAT(rules, "*raw\n:", chain, " - [0:0]\n");
    for (size_t i = 0; i < list->count; ++i) {
        const struct interface *iface = &list->items[i];
        if (iface->on[0] && !iface->gone)
            TEXT_CAT(rules, "-A ", chain, " -i ", iface->name, " ", kHelperMatch,
                     " -j CT --helper pptp\n");
    }
    hooks_of(rules, hooks, "PREROUTING", chain);
}

/* The filter table of one family; the marks it sets go into marks. */
static void filter_part(struct text *rules, const struct config *config,
                        const struct interfaces *list, bool ipv6, int hooks, struct strings *marks)
{
    const char *top = config->filter_chain;
    TEXT_CAT(rules, "*filter\n:", top, " - [0:0]\n");
    for (int s = 0; s < SWITCHES; ++s)
        TEXT_CAT(rules, ":", top, "_", kSuffix[s], " - [0:0]\n");
    for (size_t k = 0; k < sizeof(kSorts) / sizeof(kSorts[0]); ++k) {
        const struct sort *sort = &kSorts[k];
        TEXT_CAT(rules, "-A ", top, " ", ipv6 && sort->ipv6 ? sort->ipv6 : sort->ipv4,
                 " -m conntrack --ctstate NEW -j ", top, "_", kSuffix[sort->sw], "\n");
    }
    for (int s = 0; s < SWITCHES; ++s) {
        for (size_t i = 0; i < list->count; ++i) {
            const struct interface *iface = &list->items[i];
            if (iface->gone)
                continue;
            if (!iface->on[s]) {
                TEXT_CAT(rules, "-A ", top, "_", kSuffix[s], " -i ", iface->name, " -j DROP\n");
            } else if (iface->ifindex <= MAX_MARKED_INDEX) {
                char *mark = mark_of(config, iface, s);
                TEXT_CAT(rules, "-A ", top, "_", kSuffix[s], " -i ", iface->name,
                         " -j CONNMARK --set-xmark ", mark, "\n");
                strings_add(marks, mark);
            }
        }
    }
    hooks_of(rules, hooks, "FORWARD", top);
}

/* ---- the tools ---- */

/* Where a tool's standard input and output go (-1: ours), and whether its
 * errors go with its output. */
struct redirect {
    int input;
    int output;
    bool errors_to_output;
};

static int spawn_setup(posix_spawn_file_actions_t *actions, posix_spawnattr_t *attr,
                       const struct redirect *redirect)
{
    sigset_t pipe_signal; /* ignored here, not in the tool */
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    int rc = posix_spawnattr_setsigdefault(attr, &pipe_signal);
    if (rc == 0)
        rc = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGDEF);
    if (rc == 0 && redirect->input >= 0)
        rc = posix_spawn_file_actions_adddup2(actions, redirect->input, STDIN_FILENO);
    if (rc == 0 && redirect->output >= 0)
        rc = posix_spawn_file_actions_adddup2(actions, redirect->output, STDOUT_FILENO);
    if (rc == 0 && redirect->errors_to_output)
        rc = posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, STDERR_FILENO);
    return rc;
}

/* Starts argv[0] (found on PATH, with our environment): its pid, or -1 with
 * errno set. */
static pid_t start_tool(char *const argv[], const struct redirect *redirect)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc == 0) {
        rc = spawn_setup(&actions, &attr, redirect);
        pid_t pid = -1;
        if (rc == 0)
            rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        if (rc == 0) {
            posix_spawn_file_actions_destroy(&actions);
            return pid;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return -1;
}

/* True when the tool pid exited 0. */
static bool succeeded(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Runs tool (iptables-save or ip6tables-save) and reads what it prints into
 * dump; its errors go to ours. True when it exited 0. */
static bool save(const char *tool, struct text *dump)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    char *argv[] = {copy_of(tool, strlen(tool)), NULL};
    const struct redirect redirect = {-1, ends[1], false};
    const pid_t pid = start_tool(argv, &redirect);
    free(argv[0]);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return false;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(ends[0], buffer, sizeof(buffer));
        if (n > 0)
            text_add(dump, buffer, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(ends[0]);
    return succeeded(pid);
}

/* Runs tool with rules on its standard input and its output and errors on
 * ours; true when it exited 0. */
static bool restore(const char *tool, const char *wait, const struct text *rules)
{
    fflush(stdout); /* what we printed comes before what it prints */
    char *argv[] = {copy_of(tool, strlen(tool)), "-w", copy_of(wait, strlen(wait)), "--noflush",
                    NULL};
    int ends[2];
    pid_t pid = -1;
    int failed = 0;
    if (pipe2(ends, O_CLOEXEC) == 0) {
        const struct redirect redirect = {ends[0], -1, true};
        pid = start_tool(argv, &redirect);
        failed = errno;
        close(ends[0]);
        /* A restore that stopped reading has failed; its status tells. */
        if (pid > 0)
            write_all(ends[1], rules->data, rules->size);
        close(ends[1]);
    } else {
        failed = errno;
    }
    free(argv[0]);
    free(argv[2]);
    if (pid <= 0) {
        printf("%s: cannot be started: %s\n", tool, strerror(failed));
        return false;
    }
    return succeeded(pid);
}

/* ---- the run ---- */

/* The rules in force of both families; false when either cannot be read. */
static bool read_rules_in_force(struct text *saved, struct rules_in_force *before)
{
    struct text saved6 = {0};
    const bool both = save("iptables-save", saved) && save("ip6tables-save", &saved6);
    if (both) {
        read_rules(before, saved);
        read_rule_line(before, (struct view){"=6", 2});
        read_rules(before, &saved6);
        strings_settle(&before->marks);
    }
    free(saved6.data);
    return both;
}

/* The rule set built from the interfaces and applied, IPv4 first, on the
 * rules in force (saved, the IPv4 ones as iptables-save printed them); the
 * status of the run (see the header). */
static int apply(const struct config *config, const struct text *saved,
                 const struct rules_in_force *before, const struct interfaces *list)
{
    struct strings marks = {0};
    struct text rules = {0};
    raw_part(&rules, config, list, before->hooks[0][1]);
    filter_part(&rules, config, list, false, before->hooks[0][0], &marks);
    int status = kApplied;
    if (!restore("iptables-restore", config->wait, &rules)) {
        status = kIpv4Failed;
    } else {
        rules.size = 0;
        filter_part(&rules, config, list, true, before->hooks[1][0], &marks);
        if (!restore("ip6tables-restore", config->wait, &rules))
            status = kIpv6Failed;
    }
    strings_settle(&marks);
    struct text out = {0};
    if (status != kApplied) {
        TEXT_CAT(&out, "=saved\n");
        text_add(&out, saved->data == NULL ? "" : saved->data, saved->size);
        if (saved->size > 0 && saved->data[saved->size - 1] != '\n')
            TEXT_CAT(&out, "\n");
    }
    TEXT_CAT(&out, "=flush\n");
    for (size_t i = 0; i < before->marks.count; ++i) {
        if (!strings_has(&marks, before->marks.items[i]))
            TEXT_CAT(&out, before->marks.items[i], "\n");
    }
    TEXT_CAT(&out, "=end\n");
    print_text(&out);
    free(out.data);
    free(rules.data);
    strings_free(&marks);
    return status;
}

static int run(const struct config *config)
{
    struct text saved = {0};
    struct rules_in_force before = {.config = config, .family = '4', .table = kOther};
    struct interfaces list = {0};
    struct text out = {0};
    int status = kApplied;
    if (!read_rules_in_force(&saved, &before)) {
        TEXT_CAT(&out, "cannot read the rules in force\n");
        status = kNotApplied;
    } else {
        status = list_interfaces(config, &list, &out);
    }
    if (status != kApplied) {
        print_text(&out);
    } else {
        for (size_t i = 0; i < list.count && status == kApplied; ++i) {
            if (list.items[i].conf != NULL && !read_settings(&list.items[i]))
                status = kUnreadable;
        }
        if (status == kApplied)
            status = apply(config, &saved, &before, &list);
    }
    free(out.data);
    interfaces_free(&list);
    strings_free(&before.marks);
    free(saved.data);
    return status;
}

int main(int argc, char **argv)
{
    if (argc < 7 || argc > 8) {
        fprintf(stderr,
                "usage: %s FILTER_CHAIN RAW_CHAIN MARK_MASK CONF_DIR NET_DIR WAIT [IN_FLIGHT]\n",
                kProgram);
        return kUsage;
    }
    /* A restore that ends early must not end this program with it. */
    signal(SIGPIPE, SIG_IGN);
    const struct config config = {
        argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argc == 8 ? argv[7] : "",
    };
    return run(&config);
}
