// Key-value files, line files, TLIBCFileExist and TLIBCFileTouch.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tavotest::ReadExistingFile;
using tavotest::TempDir;
using tavotest::WriteFile;

// ---- key-value files ----

struct KvCase {
    // Also becomes the test's name suffix, so it has to be unique in the table and use only
    // letters, digits and underscores.
    const char *name;
    // A string and not a char pointer, so that it can hold a NUL byte.
    std::string content;
    const char *key;
    int flags;
    // Counts the terminator: a value of 5 characters needs 6.
    size_t size;
    int rc;            // expected result
    std::string value; // when rc == 1
    int code;          // recorded error when rc < 0
};

// GoogleTest finds this overload by argument type and prints just the name when a case fails,
// which keeps contents of 100000 characters out of the output.
void PrintTo(const KvCase &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.name));
}

class KeyValue : public testing::TestWithParam<KvCase> {};

// Runs one table row: writes the content to a fresh file, reads the key, then checks result,
// buffer and error record. The result is 1 for found, 0 for a missing key and negative for a
// failure.
TEST_P(KeyValue, Reads)
{
    const KvCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("kv");
    WriteFile(path, c.content);
    std::vector<char> value(c.size + 1, '@'); // one guard byte past the buffer
    TLIBCErrClear();
    const int rc = TLIBCFileGetKeyValue(path.c_str(), c.key, value.data(), c.size, c.flags);
    ASSERT_EQ(rc, c.rc);
    if (rc == 1)
        EXPECT_EQ(std::string(value.data()), c.value);
    else // the buffer is only written when something was found
        EXPECT_EQ(std::string(value.begin(), value.end()), std::string(c.size + 1, '@'));
    // Catches a write past the given size after a successful read too. In FitsExactly, "12345" and
    // its terminator fill bytes 0 to 5, and byte 6 has to keep its '@'.
    EXPECT_EQ(value[c.size], '@');
    // A missing key isn't a failure, so result 0 has to leave the record empty, just as success
    // does.
    EXPECT_EQ(TLIBCErrGet(), rc < 0 ? c.code : TLIBC_E_NONE);
}

// Far longer than the small buffers in the table, so those rows show that line length and buffer
// size are independent.
const std::string kLong(100000, 'x');

// Many rows come in near pairs that fix one rule each. FitsExactly and OneByteShort differ by one
// byte of buffer; RawKeyIsExact and RawKeyWithBlank show that a blank before '=' belongs to a raw
// key. EarlierLongOccurrenceLost shows that size is judged on the last occurrence only: the long
// first value doesn't fit, yet the call succeeds with "short". NulInValue passes its length of 6
// because the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Syntax, KeyValue,
    testing::Values(
        KvCase{"Simple", "a=1\nb=2\n", "b", TLIBC_KV_RAW, 16, 1, "2", 0},
        KvCase{"LastOccurrenceWins", "a=1\nb=2\na=3\n", "a", TLIBC_KV_RAW, 16, 1, "3", 0},
        KvCase{"EqualsInValue", "url=http://h/?a=b&c=d\n", "url", TLIBC_KV_RAW, 64, 1,
               "http://h/?a=b&c=d", 0},
        KvCase{"Crlf", "a=1\r\nb=2\r\n", "a", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"OnlyTheTerminatorGoes", "a=1\r\r\n", "a", TLIBC_KV_RAW, 16, 1, "1\r", 0},
        KvCase{"RawKeepsBlanksInValue", "a= 1 \n", "a", TLIBC_KV_RAW, 16, 1, " 1 ", 0},
        KvCase{"RawKeyIsExact", "a =1\n", "a", TLIBC_KV_RAW, 16, 0, "", 0},
        KvCase{"RawKeyWithBlank", "a =1\n", "a ", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"TrimKeyAndValue", "  a \t=  1 2 \r\n", "a", TLIBC_KV_TRIM, 16, 1, "1 2", 0},
        KvCase{"TrimCallerKeyToo", "a=1\n", " a ", TLIBC_KV_TRIM, 16, 1, "1", 0},
        KvCase{"CommentSkipped", "#a=1\n", "#a", TLIBC_KV_RAW, 16, 0, "", 0},
        KvCase{"CommentOnlyAtFirstChar", " #a=1\n", " #a", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"CommentedOutOverride", "a=1\n#a=2\n", "a", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"BlankLines", "\n\r\n\na=1\n\n", "a", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"NoFinalNewline", "a=1\nb=2", "b", TLIBC_KV_RAW, 16, 1, "2", 0},
        KvCase{"EmptyValue", "a=\n", "a", TLIBC_KV_RAW, 1, 1, "", 0},
        KvCase{"LineWithoutEqualsIgnored", "junk\na=1\n", "a", TLIBC_KV_RAW, 16, 1, "1", 0},
        KvCase{"PrefixIsNoMatch", "ab=1\n", "a", TLIBC_KV_RAW, 16, 0, "", 0},
        KvCase{"Absent", "a=1\n", "b", TLIBC_KV_RAW, 16, 0, "", 0},
        KvCase{"EmptyFile", "", "a", TLIBC_KV_RAW, 16, 0, "", 0},
        KvCase{"FitsExactly", "a=12345\n", "a", TLIBC_KV_RAW, 6, 1, "12345", 0},
        KvCase{"OneByteShort", "a=12345\n", "a", TLIBC_KV_RAW, 5, -1, "", TLIBC_E_TOOLONG},
        KvCase{"TrimmedValueFits", "a=  12345  \n", "a", TLIBC_KV_TRIM, 6, 1, "12345", 0},
        KvCase{"LongLineSmallBuffer", "a=" + kLong + "\n", "a", TLIBC_KV_RAW, 16, -1, "",
               TLIBC_E_TOOLONG},
        KvCase{"EarlierLongOccurrenceLost", "a=" + kLong + "\na=short\n", "a", TLIBC_KV_RAW, 6, 1,
               "short", 0},
        KvCase{"NulInValue", std::string("a=x\0y\n", 6), "a", TLIBC_KV_RAW, 16, -1, "",
               TLIBC_E_FORMAT}),
    [](const testing::TestParamInfo<KvCase> &p) { return std::string(p.param.name); });

TEST(KeyValueFile, LongValueWithBigBuffer)
{
    TempDir dir;
    const std::string path = dir.File("kv");
    WriteFile(path, "a=" + kLong + "\n");
    // Exactly the value plus its terminator. The second read offers one byte less, which holds
    // every character but not the terminator, and so has to fail.
    std::vector<char> value(kLong.size() + 1);
    ASSERT_EQ(TLIBCFileGetKeyValue(path.c_str(), "a", value.data(), value.size(), TLIBC_KV_RAW), 1);
    EXPECT_EQ(std::string(value.data()), kLong);
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileGetKeyValue(path.c_str(), "a", value.data(), value.size() - 1, TLIBC_KV_RAW),
              0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_TOOLONG);
}

// A missing file is negative with a code and errno, whereas a missing key in an existing file is
// 0. Callers can treat the two differently.
TEST(KeyValueFile, MissingFileIsAnError)
{
    TempDir dir;
    char value[8];
    TLIBCErrClear();
    EXPECT_LT(
        TLIBCFileGetKeyValue(dir.File("missing").c_str(), "a", value, sizeof value, TLIBC_KV_RAW),
        0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOENT);
    EXPECT_EQ(TLIBCErrorGetErrno(), ENOENT);
}

// A directory exists, so the code is not TLIBC_E_NOENT but the general open failure, with EISDIR
// giving the reason.
TEST(KeyValueFile, DirectoryAtPathIsAnError)
{
    TempDir dir;
    char value[8];
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileGetKeyValue(dir.Path().c_str(), "a", value, sizeof value, TLIBC_KV_RAW), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
    EXPECT_EQ(TLIBCErrorGetErrno(), EISDIR);
}

TEST(KeyValueFile, RefusesBadArguments)
{
    TempDir dir;
    const std::string path = dir.File("kv");
    // The file would satisfy an otherwise valid call for "a", and its second line has an empty
    // key, so the refusals below come from the arguments and not from the content.
    WriteFile(path, "a=1\n=empty\n");
    char value[8];
    struct Call {
        const char *path;
        const char *key;
        char *value;
        size_t size;
        int flags;
    };
    // Each call spoils one argument and keeps the others valid, so a refusal points to that
    // argument. A key such as "a=1" could never match, since the first '=' in a line ends its key.
    for (const Call &c : {Call{nullptr, "a", value, sizeof value, TLIBC_KV_RAW},
                          Call{path.c_str(), nullptr, value, sizeof value, TLIBC_KV_RAW},
                          Call{path.c_str(), "", value, sizeof value, TLIBC_KV_RAW},
                          Call{path.c_str(), "a=1", value, sizeof value, TLIBC_KV_RAW},
                          Call{path.c_str(), "a", nullptr, sizeof value, TLIBC_KV_RAW},
                          Call{path.c_str(), "a", value, 0, TLIBC_KV_RAW},
                          Call{path.c_str(), "a", value, sizeof value, 2}}) {
        TLIBCErrClear();
        EXPECT_LT(TLIBCFileGetKeyValue(c.path, c.key, c.value, c.size, c.flags), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
}

// ---- line files ----

struct LinesCase {
    const char *name;
    std::string content;
    // Its size is also the result expected from TLIBCFileReadLines.
    std::vector<std::string> lines;
};

void PrintTo(const LinesCase &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.name));
}

class ReadLines : public testing::TestWithParam<LinesCase> {};

// The list starts with one item in its single slot, so reading has to append behind it and may
// move the block, which is why the list goes in by address. File line i is found at index i + 1,
// and the result counts the appended lines only, not the whole list.
TEST_P(ReadLines, AppendsEachLine)
{
    const LinesCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("lines");
    WriteFile(path, c.content);
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TLIBCSzListAdd(&list, "already there"), 1);
    ASSERT_EQ(TLIBCFileReadLines(path.c_str(), &list), static_cast<int>(c.lines.size()));
    ASSERT_EQ(list->count, static_cast<int>(c.lines.size()) + 1);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "already there");
    for (size_t i = 0; i < c.lines.size(); ++i)
        EXPECT_EQ(TLIBCSzListGet(list, static_cast<int>(i) + 1), c.lines[i]) << i;
    TLIBCSzListFree(list);
}

// Builds the file text for ManyLinesList; both must format their lines alike, or the ManyLines
// case fails.
std::string ManyLines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "line " + std::to_string(i) + "\n";
    return s;
}

std::vector<std::string> ManyLinesList(int n)
{
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i)
        v.push_back("line " + std::to_string(i));
    return v;
}

// A newline ends a line and doesn't separate two: "a\nb\n" gives two lines, "\n" one empty line,
// and an empty file none. A last line without a newline still counts. Carriage returns and blanks
// stay, unlike in key-value files, where a CR before the newline is dropped.
INSTANTIATE_TEST_SUITE_P(
    Content, ReadLines,
    testing::Values(LinesCase{"Two", "a\nb\n", {"a", "b"}},
                    LinesCase{"NoFinalNewline", "a\nb", {"a", "b"}}, LinesCase{"Empty", "", {}},
                    LinesCase{"OneEmptyLine", "\n", {""}},
                    LinesCase{"EmptyLinesKept", "\n\na\n\n", {"", "", "a", ""}},
                    LinesCase{"OnlyNewlineRemoved", "a\r\n b \n", {"a\r", " b "}},
                    LinesCase{
                        "LongLine", std::string(200000, 'y') + "\n", {std::string(200000, 'y')}},
                    LinesCase{"ManyLines", ManyLines(5000), ManyLinesList(5000)}),
    [](const testing::TestParamInfo<LinesCase> &p) { return std::string(p.param.name); });

// A failed read has to leave the count and the earlier item unchanged, even when it fails partway
// through the file.
TEST(ReadLinesFailure, LeavesTheListAsItWas)
{
    TempDir dir;
    const std::string nul = dir.File("nul");
    // The length of 19 carries the text past its NUL byte. "good" comes before the bad line, so a
    // reader that appends as it goes has to take that line back.
    WriteFile(nul, std::string("good\nbad\0line\nmore\n", 19));
    struct Case {
        std::string path;
        int code;
    };
    for (const Case &c : {Case{dir.File("missing"), TLIBC_E_NOENT},
                          Case{dir.Path().string(), TLIBC_E_OPEN}, Case{nul, TLIBC_E_FORMAT}}) {
        TLIBCSzList *list = TLIBCSzListAlloc(1);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(TLIBCSzListAdd(&list, "kept"), 1);
        TLIBCErrClear();
        EXPECT_LT(TLIBCFileReadLines(c.path.c_str(), &list), 0) << c.path;
        EXPECT_EQ(TLIBCErrGet(), c.code) << c.path;
        EXPECT_EQ(list->count, 1);
        EXPECT_STREQ(TLIBCSzListGet(list, 0), "kept");
        TLIBCSzListFree(list);
    }
}

// ---- TLIBCFileExist ----

TEST(FileExist, AnyFileTypeCounts)
{
    TempDir dir;
    WriteFile(dir.File("regular"), "x");
    // The target doesn't exist, so a check that followed the link would answer 0. The link itself
    // counts.
    ASSERT_EQ(symlink("nowhere", dir.File("dangling").c_str()), 0);
    // Opening a FIFO for reading blocks until a writer comes, so the check has to look the name up
    // and not open it.
    ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.File("subdir").c_str(), 0700), 0);
    for (const char *name : {"regular", "dangling", "fifo", "subdir"})
        EXPECT_EQ(TLIBCFileExist(dir.File(name).c_str()), 1) << name;
    EXPECT_EQ(TLIBCFileExist("/dev/null"), 1);
}

// A missing name, a missing parent and a regular file used as a directory all answer 0 with no
// error recorded. Only the null path is a failure.
TEST(FileExist, NothingThere)
{
    TempDir dir;
    WriteFile(dir.File("regular"), "x");
    TLIBCErrClear();
    EXPECT_EQ(TLIBCFileExist(dir.File("missing").c_str()), 0);
    EXPECT_EQ(TLIBCFileExist(dir.File("missing/below").c_str()), 0);
    EXPECT_EQ(TLIBCFileExist(dir.File("regular/below").c_str()), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NONE);
    EXPECT_LT(TLIBCFileExist(nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
}

TEST(FileExist, LookupFailureIsAnError)
{
    TempDir dir;
    // The link points to itself. As a directory in "loop/x" it has to be followed, so the lookup
    // fails with ELOOP and can't tell whether the file exists; that is an error and not 0.
    ASSERT_EQ(symlink("loop", dir.File("loop").c_str()), 0);
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileExist(dir.File("loop/x").c_str()), 0);
    EXPECT_EQ(TLIBCErrorGetErrno(), ELOOP);
}

// ---- TLIBCFileTouch ----

class Umask {
public:
    // umask sets the new mask and returns the previous one, which the destructor puts back. The
    // mask belongs to the whole process, so it must be restored even when an ASSERT leaves the
    // test early.
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

TEST(FileTouch, CreatesAnEmptyFileWithModeLessUmask)
{
    TempDir dir;
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
        // The mask is written in decimal, giving "new18" and "new63", so each round creates a file
        // of its own.
        const std::string path = dir.File("new" + std::to_string(mask));
        Umask guard(mask);
        ASSERT_EQ(TLIBCFileTouch(path.c_str()), 0);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_size, 0);
        // Mask 022 leaves 0644 as it is; mask 077 reduces it to 0600.
        EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    }
}

TEST(FileTouch, LeavesAnExistingFileAlone)
{
    TempDir dir;
    const std::string path = dir.File("existing");
    WriteFile(path, "content\n");
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(TLIBCFileTouch(path.c_str()), 0);
    EXPECT_EQ(ReadExistingFile(path), "content\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A settings file of root's, touched by a service of its own user that may
// replace it (it may write the folder) but not write it in place.
TEST(FileTouch, TakesAFileTheCallerCannotWrite)
{
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string path = dir.File("theirs");
    WriteFile(path, "content\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const uid_t nobody = 65534;
        if (geteuid() == 0 &&
            (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0))
            _exit(2);
        const bool writable = access(path.c_str(), W_OK) == 0;
        _exit(writable ? 3 : TLIBCFileTouch(path.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no other user, 3: the file is writable, 1: it failed";
    EXPECT_EQ(ReadExistingFile(path), "content\n");
}

TEST(FileTouch, FailuresAreReportedAndLeakNothing)
{
    TempDir dir;
    // Taken before the first touch, as the baseline for the comparison at the end.
    const std::vector<int> fds = tavotest::OpenFds();
    struct Case {
        std::string path;
        int err;
    };
    // An existing directory can't be opened for writing, and a missing parent directory isn't
    // created. Both record the same code, so only errno tells them apart.
    for (const Case &c :
         {Case{dir.Path().string(), EISDIR}, Case{dir.File("missing/file"), ENOENT}}) {
        TLIBCErrClear();
        EXPECT_LT(TLIBCFileTouch(c.path.c_str()), 0) << c.path;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
        EXPECT_EQ(TLIBCErrorGetErrno(), c.err);
    }
    // One successful touch is included so that the descriptor comparison covers the success path
    // as well as the two failures.
    ASSERT_EQ(TLIBCFileTouch(dir.File("ok").c_str()), 0);
    EXPECT_EQ(tavotest::OpenFds(), fds);
}

} // namespace
