// Sectioned files: reading (TLIBCFileGetSection) and whole-file replacement
// (TLIBCFileAddSection), including on a full file system.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace {

using tavotest::ReadExistingFile;
using tavotest::TempDir;
using tavotest::WriteFile;
using KV = std::vector<std::pair<std::string, std::string>>;

// Lets a unique_ptr release the hash through the library's own function, so tests that stop at a
// failed ASSERT do not leak it.
struct HashDeleter {
    void operator()(TLIBCSzHash *h) const { TLIBCSzHashFree(h); }
};
using HashPtr = std::unique_ptr<TLIBCSzHash, HashDeleter>;

// Builds a hash in the order of the given pairs. The raw pointer is kept until the end because
// each insertion may replace the block, which a unique_ptr would not notice; hence the explicit
// free before the throw.
HashPtr MakeHash(const KV &content)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    if (hash == nullptr)
        throw std::runtime_error("TLIBCSzHashAlloc");
    for (const auto &kv : content) {
        if (TLIBCSzHashSetValue(&hash, kv.first.c_str(), kv.second.c_str()) != 1) {
            TLIBCSzHashFree(hash);
            throw std::runtime_error("TLIBCSzHashSetValue");
        }
    }
    return HashPtr(hash);
}

// Copies the entries by index until TLIBCSzHashGetAt stops returning 1, so an empty hash gives an
// empty vector. The result keeps the hash's order, which makes comparisons with it check order as
// well as content.
KV Content(TLIBCSzHash *hash)
{
    KV content;
    const char *k = nullptr;
    const char *v = nullptr;
    for (int i = 0; TLIBCSzHashGetAt(hash, i, &k, &v) == 1; ++i)
        content.emplace_back(k, v);
    return content;
}

// ---- reading ----

struct ReadCase {
    const char *name;
    std::string content;
    const char *section;
    // 1 when the section was found, even if empty, 0 when the file is well formed but lacks it,
    // and -1 when the file breaks the syntax.
    int rc;
    KV keys;      // when rc == 1
    int code;     // when rc < 0
    // Cases that expect no format error leave this out, and the 0 is then compared with the
    // recorded input line as well.
    int line = 0; // of the file, for a format error
};

void PrintTo(const ReadCase &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.name));
}

class GetSection : public testing::TestWithParam<ReadCase> {};

TEST_P(GetSection, Reads)
{
    const ReadCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("conf.ini");
    WriteFile(path, c.content);
    // The reader gets the address of this pointer and may replace the block, so ownership passes
    // to the unique_ptr only after the call. It does so before the first check of the result, so a
    // failed ASSERT still frees the hash.
    TLIBCSzHash *raw = TLIBCSzHashAlloc(1);
    ASSERT_NE(raw, nullptr);
    TLIBCErrClear();
    const int rc = TLIBCFileGetSection(path.c_str(), c.section, &raw);
    HashPtr hash(raw);
    ASSERT_EQ(rc, c.rc);
    if (rc == 1)
        EXPECT_EQ(Content(hash.get()), c.keys);
    else // nothing goes into the hash unless the section was read
        EXPECT_EQ(TLIBCSzHashCount(hash.get()), 0);
    EXPECT_EQ(TLIBCErrGet(), rc < 0 ? c.code : TLIBC_E_NONE);
    EXPECT_EQ(TLIBCErrorGetInputLine(), c.line); // where a reader names the broken line
}

// One mebibyte, 1048576 characters, for the case that a line's length must not be cut to some
// buffer's size.
const std::string kBig(1 << 20, 'v');

INSTANTIATE_TEST_SUITE_P(
    Syntax, GetSection,
    testing::Values(
        ReadCase{"Simple", "[A]\nk=v\n", "A", 1, {{"k", "v"}}, 0},
        ReadCase{"BlanksTrimmed", "  [ A ]\t\n \t k \t= \t v w \t\n", "A", 1, {{"k", "v w"}}, 0},
        ReadCase{"Crlf", "[A]\r\nk=v\r\nl=w\r\n", "A", 1, {{"k", "v"}, {"l", "w"}}, 0},
        ReadCase{"CommentsAndBlankLines",
                 "# top\n; top\n\n[A]\n  # k=x\n\t; l=y\n\r\nk=v\n",
                 "A",
                 1,
                 {{"k", "v"}},
                 0},
        ReadCase{"EqualsInValue", "[A]\nurl=a=b==c\n", "A", 1, {{"url", "a=b==c"}}, 0},
        ReadCase{"CommentCharsInValue", "[A]\nk=#x;y\n", "A", 1, {{"k", "#x;y"}}, 0},
        ReadCase{"EmptyValue", "[A]\nk=\nl=  \n", "A", 1, {{"k", ""}, {"l", ""}}, 0},
        ReadCase{
            "LaterKeyReplacesInPlace", "[A]\na=1\nb=2\na=3\n", "A", 1, {{"a", "3"}, {"b", "2"}}, 0},
        ReadCase{"RepeatedSectionReadAsOne",
                 "[A]\na=1\n[B]\nx=1\n[A]\nb=2\na=9\n",
                 "A",
                 1,
                 {{"a", "9"}, {"b", "2"}},
                 0},
        ReadCase{"OtherSectionsIgnored", "[A]\na=1\n[B]\nb=2\n", "B", 1, {{"b", "2"}}, 0},
        ReadCase{"EmptySection", "[A]\n[B]\nk=v\n", "A", 1, {}, 0},
        ReadCase{"NamesAreCaseSensitive", "[a]\nk=v\n", "A", 0, {}, 0},
        ReadCase{"Absent", "[A]\nk=v\n", "B", 0, {}, 0}, ReadCase{"EmptyFile", "", "A", 0, {}, 0},
        ReadCase{"NoFinalNewline", "[A]\nk=v", "A", 1, {{"k", "v"}}, 0},
        ReadCase{"LongLine", "[A]\nk=" + kBig + "\n", "A", 1, {{"k", kBig}}, 0},
        ReadCase{"JunkLine", "[A]\nk=v\njunk\n", "A", -1, {}, TLIBC_E_FORMAT, 3},
        ReadCase{"JunkInAnotherSection", "[A]\nk=v\n[B]\njunk\n", "A", -1, {}, TLIBC_E_FORMAT, 4},
        ReadCase{"UnclosedHeader", "[A\nk=v\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"EmptyName", "[]\nk=v\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"BlankName", "[ \t]\nk=v\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"TextAfterHeader", "[A] x\nk=v\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"BracketInName", "[A]]\nk=v\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"KeyOutsideSection", "k=v\n[A]\nl=w\n", "A", -1, {}, TLIBC_E_FORMAT, 1},
        ReadCase{"EmptyKey", "[A]\n=v\n", "A", -1, {}, TLIBC_E_FORMAT, 2},
        ReadCase{"BlankKey", "[A]\n \t=v\n", "A", -1, {}, TLIBC_E_FORMAT, 2},
        ReadCase{"NulByte", std::string("[A]\nk=v\0w\n", 11), "A", -1, {}, TLIBC_E_FORMAT, 2}),
    [](const testing::TestParamInfo<ReadCase> &p) { return std::string(p.param.name); });

TEST(GetSectionFile, AddsToWhatTheHashHolds)
{
    TempDir dir;
    const std::string path = dir.File("conf.ini");
    WriteFile(path, "[A]\nb=file\nc=3\n");
    // release() hands the block over entirely, since the call may replace it and a unique_ptr
    // still holding the old address would then free the wrong one.
    TLIBCSzHash *raw = MakeHash({{"a", "1"}, {"b", "mine"}}).release();
    ASSERT_EQ(TLIBCFileGetSection(path.c_str(), "A", &raw), 1);
    HashPtr hash(raw);
    // The file's "b" replaces the caller's value in its old position, "a" is untouched and "c"
    // goes to the end.
    EXPECT_EQ(Content(hash.get()), (KV{{"a", "1"}, {"b", "file"}, {"c", "3"}}));
}

TEST(GetSectionFile, MissingFileAndDirectoryAreErrors)
{
    TempDir dir;
    HashPtr hash = MakeHash({});
    // A plain copy of the pointer while the unique_ptr keeps ownership. This relies on the failing
    // calls below leaving the pointer alone.
    TLIBCSzHash *raw = hash.get();
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileGetSection(dir.File("missing").c_str(), "A", &raw), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOENT);
    EXPECT_LT(TLIBCFileGetSection(dir.Path().c_str(), "A", &raw), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
    // The file does not exist either, so getting TLIBC_E_INVAL and not TLIBC_E_NOENT shows that
    // the null argument is noticed before the file is looked up.
    EXPECT_LT(TLIBCFileGetSection(dir.File("x").c_str(), "A", nullptr), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
}

// ---- writing ----

class AddSection : public testing::Test {
protected:
    std::string Path() const { return dir_.File("conf.ini"); }

    // The file as TLIBCFileGetSection reads one section of it.
    std::pair<int, KV> Read(const char *section) const
    {
        // Starts from an empty hash on each call, so the pairs returned come from the file alone.
        // The result code is returned with them because an empty section (1) and an absent one (0)
        // both have no pairs.
        TLIBCSzHash *raw = TLIBCSzHashAlloc(1);
        const int rc = TLIBCFileGetSection(Path().c_str(), section, &raw);
        HashPtr hash(raw);
        return {rc, Content(hash.get())};
    }

    // Nothing but the file itself is left in the directory.
    void ExpectNoLeftovers() const
    {
        EXPECT_EQ(dir_.Entries(), std::vector<std::string>{"conf.ini"});
    }

    // GoogleTest makes a new fixture object for each test, so each starts with a folder of its
    // own.
    TempDir dir_;
};

TEST_F(AddSection, ReplacesOneSectionInPlaceAndKeepsTheOthers)
{
    // The section to replace sits between two others, so a change of order would show. The comment
    // line is there to be lost: the file is rewritten from its parsed sections, and comments are
    // not carried over.
    WriteFile(Path(), "# comment\n[A]\na=1\n[B]\nx=1\ny=2\n[C]\nz=3\nw=4\n");
    HashPtr hash = MakeHash({{"q", "9"}, {"p", "8"}});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "B", hash.get(), TLIBC_SECTION_REPLACE), 1);
    // Written in the documented form: sections in order, keys in order.
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\na=1\n[B]\nq=9\np=8\n[C]\nz=3\nw=4\n");
    ExpectNoLeftovers();
}

TEST_F(AddSection, AppendsANewSection)
{
    WriteFile(Path(), "[A]\na=1\n");
    HashPtr hash = MakeHash({{"k", "v"}});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "New", hash.get(), 0), 1);
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\na=1\n[New]\nk=v\n");
}

TEST_F(AddSection, WorksOnAnEmptyFileAndWithAnEmptyHash)
{
    WriteFile(Path(), "");
    HashPtr empty = MakeHash({});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "A", empty.get(), 0), 1);
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\n");
    // A bare header reads back as a section that exists with no keys, result 1, not as an absent
    // one.
    EXPECT_EQ(Read("A"), (std::pair<int, KV>{1, {}}));
}

TEST_F(AddSection, MergesARepeatedSectionIntoOne)
{
    // The new content takes the place of the first [A], and the second goes away. Neither a=1 nor
    // c=1 survives, since the section's old keys are replaced and not merged with the hash.
    WriteFile(Path(), "[A]\na=1\n[B]\nb=1\n[A]\nc=1\n");
    HashPtr hash = MakeHash({{"n", "1"}});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 1);
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\nn=1\n[B]\nb=1\n");
}

TEST_F(AddSection, WhatIsWrittenReadsBackTheSame)
{
    WriteFile(Path(), "[Other]\nk=v\n");
    // Characters that mean something to the syntax, in places where they are harmless: "k]" is a
    // valid key because only an opening bracket at the start of a line makes a header, and a value
    // may begin with a comment sign because the key and the equals sign come before it.
    const KV content = {
        {"plain", "value"},      {"url", "http://h/?a=b&c=d"}, {"hash", "#not a comment"},
        {"semi", ";nor this"},   {"brackets", "[X]"},          {"inner", "a b\tc"},
        {"empty", ""},           {"k]", "closing bracket"},    {"utf8", "\xc3\xa9t\xc3\xa9"},
        {"key.with-dots_1", "1"}};
    HashPtr hash = MakeHash(content);
    // The section name holds a blank, a semicolon, a hash sign and an equals sign, which between
    // the brackets are ordinary text.
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "S p;a#c=e", hash.get(), 0), 1);
    EXPECT_EQ(Read("S p;a#c=e"), (std::pair<int, KV>{1, content}));
    EXPECT_EQ(Read("Other"), (std::pair<int, KV>{1, {{"k", "v"}}}));
}

TEST_F(AddSection, KeepsTheFileMode)
{
    // The content ends up in a new file, so the mode has to be carried over explicitly; these
    // modes differ in their group, other and execute bits. An explicit chmod sets them because the
    // mode of a freshly created file depends on the umask.
    for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0604}, mode_t{0755}}) {
        WriteFile(Path(), "[A]\na=1\n");
        ASSERT_EQ(chmod(Path().c_str(), mode), 0);
        HashPtr hash = MakeHash({{"a", "2"}});
        ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 1);
        struct stat st;
        ASSERT_EQ(stat(Path().c_str(), &st), 0);
        // The mask drops the file type bits, which st_mode also holds, and keeps the permission,
        // set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

TEST_F(AddSection, ReplacesTheFileWholeSoAnOpenReaderKeepsTheOld)
{
    WriteFile(Path(), "[A]\na=old\n");
    struct stat before;
    ASSERT_EQ(stat(Path().c_str(), &before), 0);
    // Opened before the write, so this descriptor stays tied to the old inode even after the path
    // names another file.
    const int reader = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    HashPtr hash = MakeHash({{"a", "new"}});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 1);
    char buf[64] = {};
    const ssize_t n = pread(reader, buf, sizeof buf - 1, 0);
    close(reader);
    // A failed pread returns -1, which would become a huge length if it were cast to size_t; it is
    // turned into an empty string and so into a failed comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "[A]\na=old\n");
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\na=new\n");
    struct stat after;
    ASSERT_EQ(stat(Path().c_str(), &after), 0);
    // A different inode shows that the file was replaced and not rewritten in place. The old one
    // was still held open while the new one was made, so its number could not have been reused.
    EXPECT_NE(after.st_ino, before.st_ino);
}

TEST_F(AddSection, ThroughASymbolicLinkUpdatesItsTarget)
{
    TempDir elsewhere;
    const std::string target = elsewhere.File("real.ini");
    WriteFile(target, "[A]\na=1\n");
    ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
    HashPtr hash = MakeHash({{"a", "2"}});
    ASSERT_EQ(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 1);
    struct stat st;
    // lstat looks at the link itself. Replacing the path directly would have put a regular file
    // here and left the target with its old content.
    ASSERT_EQ(lstat(Path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadExistingFile(target), "[A]\na=2\n");
    // The target's folder is checked for leftovers too, since that is where the replaced file
    // lives.
    EXPECT_EQ(elsewhere.Entries(), std::vector<std::string>{"real.ini"});
}

// Root's write through a link another user could have placed: refused
// when the link is not root's and its folder is writable by others than
// its owner, followed otherwise.
TEST(AddSectionAsRoot, FollowsNoLinkPlantedInASharedFolder)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a link of another user's needs root";
    struct Case {
        uid_t owner;
        // Permission bits of the folder that holds the link. The folder belongs to root here, so
        // the bits for group and others decide whether anyone else can write to it.
        mode_t folder;
        bool followed;
    };
    // Any uid other than root's would serve; the test only needs a link that root does not own.
    const uid_t nobody = 65534;
    // Writable by group (0775) or by others (0757) is each enough to refuse a foreign link. With
    // 0755 the same link is followed, and root's own link is followed even in a 0777 folder.
    for (const Case &c : {Case{nobody, 0775, false}, Case{nobody, 0757, false},
                          Case{nobody, 0755, true}, Case{0, 0777, true}}) {
        TempDir dir;
        TempDir elsewhere;
        const std::string target = elsewhere.File("real.ini");
        const std::string link = dir.File("conf.ini");
        WriteFile(target, "[A]\na=1\n");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        // lchown changes the owner of the link, where chown would follow it and change the target.
        ASSERT_EQ(lchown(link.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), c.folder), 0);
        HashPtr hash = MakeHash({{"a", "2"}});
        TLIBCErrClear();
        const int rc = TLIBCFileAddSection(link.c_str(), "A", hash.get(), 0);
        // std::to_string prints the mode in decimal, so a failure in the 0775 folder is labelled
        // 509 and one in the 0757 folder 495.
        const std::string where = std::to_string(c.owner) + " " + std::to_string(c.folder);
        // Checked for both outcomes: a refused write must leave the target's content alone,
        // whatever the call returned.
        EXPECT_EQ(ReadExistingFile(target), c.followed ? "[A]\na=2\n" : "[A]\na=1\n") << where;
        if (c.followed) {
            EXPECT_EQ(rc, 1) << where;
            continue;
        }
        EXPECT_LT(rc, 0) << where;
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN) << where;
        EXPECT_EQ(TLIBCErrorGetErrno(), EACCES) << where;
        EXPECT_EQ(dir.Entries(), std::vector<std::string>{"conf.ini"}) << where;
    }
}

TEST_F(AddSection, MissingFileIsAnErrorAndStaysMissing)
{
    HashPtr hash = MakeHash({{"a", "1"}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOENT);
    // Adding a section does not create the file; a caller that wants a new one has to make it
    // first, as the test with an empty file does.
    EXPECT_TRUE(dir_.Entries().empty());
}

TEST_F(AddSection, DirectoryAtPathIsAnError)
{
    ASSERT_EQ(mkdir(Path().c_str(), 0700), 0);
    HashPtr hash = MakeHash({{"a", "1"}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
}

TEST_F(AddSection, UnreadableOldFileIsLeftAsItIs)
{
    // "Unreadable" is meant in terms of syntax, not permissions. The junk line stands in the very
    // section to be replaced, and still the write is refused instead of dropping the line.
    const std::string old = "[A]\na=1\njunk line\n";
    WriteFile(Path(), old);
    HashPtr hash = MakeHash({{"a", "2"}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_FORMAT);
    EXPECT_EQ(ReadExistingFile(Path()), old);
    ExpectNoLeftovers();
}

TEST_F(AddSection, RefusesBadArguments)
{
    WriteFile(Path(), "[A]\n");
    HashPtr hash = MakeHash({});
    // Flag values the function does not know are refused and not ignored, a single low bit, all
    // bits set and a higher bit alike.
    for (int flags : {1, -1, 0x100}) {
        TLIBCErrClear();
        EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), flags), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
    }
    EXPECT_LT(TLIBCFileAddSection(nullptr, "A", hash.get(), 0), 0);
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), nullptr, hash.get(), 0), 0);
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", nullptr, 0), 0);
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\n");
}

// Names, keys and values the syntax cannot carry: each is refused and the
// file stays byte for byte as it was.
struct Unwritable {
    const char *name;
    const char *section;
    const char *key;
    const char *value;
};

void PrintTo(const Unwritable &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.name));
}

// Takes the folder and helpers from AddSection and only the parameter from WithParamInterface,
// which keeps a single testing::Test base.
class AddSectionRefuses : public AddSection, public testing::WithParamInterface<Unwritable> {};

TEST_P(AddSectionRefuses, WhatTheSyntaxCannotCarry)
{
    const Unwritable &c = GetParam();
    const std::string old = "[A]\na=1\n[OTHER]\no=1\n";
    WriteFile(Path(), old);
    // A valid pair comes first, so one bad entry has to refuse the whole write; a writer that
    // skipped it or stopped part way would change the file.
    HashPtr hash = MakeHash({{"fine", "ok"}, {c.key, c.value}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), c.section, hash.get(), 0), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_FORMAT);
    EXPECT_EQ(ReadExistingFile(Path()), old);
    ExpectNoLeftovers();
}

// Each row would read back as something else. The value "no\n[OTHER]" would be written as two
// lines, the second a header of its own. The key "a=b" with value "v" would read as key "a" with
// value "b=v". Blanks at either end would be trimmed, and a key starting with a comment sign would
// vanish as a comment.
INSTANTIATE_TEST_SUITE_P(Injection, AddSectionRefuses,
                         testing::Values(Unwritable{"ValueOpensSection", "A", "k", "no\n[OTHER]"},
                                         Unwritable{"ValueAddsKey", "A", "k", "x\r\ny=1"},
                                         Unwritable{"ValueWithCr", "A", "k", "x\ry"},
                                         Unwritable{"ValueLeadingBlank", "A", "k", " v"},
                                         Unwritable{"ValueTrailingBlank", "A", "k", "v\t"},
                                         Unwritable{"EmptyKey", "A", "", "v"},
                                         Unwritable{"KeyWithEquals", "A", "a=b", "v"},
                                         Unwritable{"KeyWithBracket", "A", "[OTHER]", "v"},
                                         Unwritable{"KeyWithNewline", "A", "k\n[OTHER]\nx", "v"},
                                         Unwritable{"KeyLeadingBlank", "A", " k", "v"},
                                         Unwritable{"KeyTrailingCr", "A", "k\r", "v"},
                                         Unwritable{"KeyReadsAsHashComment", "A", "#k", "v"},
                                         Unwritable{"KeyReadsAsSemicolonComment", "A", ";k", "v"},
                                         Unwritable{"EmptySectionName", "", "k", "v"},
                                         Unwritable{"SectionNameCloses", "A]\n[OTHER", "k", "v"},
                                         Unwritable{"SectionNameWithBracket", "A]", "k", "v"},
                                         Unwritable{"SectionNameWithNewline", "A\nB", "k", "v"},
                                         Unwritable{"SectionNameBlanks", " A ", "k", "v"}),
                         [](const testing::TestParamInfo<Unwritable> &p) {
                             return std::string(p.param.name);
                         });

// ---- on a full file system ----
//
// Needs root: the test moves itself into a mount namespace of its own and
// mounts a tiny tmpfs there, which nothing outside the test can see.
class FullFileSystem : public testing::Test {
protected:
    // A skip or a failed ASSERT here keeps the test body from running, but TearDown still runs,
    // which is why it looks at mounted_ first. The new namespace belongs to the process and is not
    // undone after the test.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to mount a small file system";
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
        // Mounts made here must not propagate back to the rest of the system.
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
    }

    void TearDown() override
    {
        // MNT_DETACH takes the mount off the tree even if something still has a file open on it.
        // This runs before dir_ is destroyed, so the folder is no longer a mount point by then.
        if (mounted_)
            umount2(dir_.Path().c_str(), MNT_DETACH);
    }

    // Mounts over the fixture's own folder, so Path() and dir_.Entries() then refer to the small
    // file system. Files must be written after this call, or the mount hides them. If the mount
    // fails, the ASSERT returns before mounted_ is set and TearDown unmounts nothing.
    void MountTmpfs(const char *options)
    {
        ASSERT_EQ(
            mount("tavocore-test", dir_.Path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options), 0)
            << std::strerror(errno);
        mounted_ = true;
    }

    std::string Path() const { return dir_.File("conf.ini"); }

    // Writes a file until the file system has no block left.
    void FillBlocks()
    {
        const int fd = open(dir_.File("filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'f');
        for (;;) {
            const ssize_t n = write(fd, chunk.data(), chunk.size());
            // A short write is not the end: the loop goes on until write itself fails, and any
            // error but ENOSPC fails the test. With size=64k that is at most 16 chunks of 4096
            // bytes.
            if (n < 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
        }
        close(fd);
    }

    // Creates files until the file system has no inode left.
    void FillInodes()
    {
        for (int i = 0;; ++i) {
            // O_EXCL makes sure that each round creates a file and so uses up an inode. The files
            // stay empty and take no data blocks, so space for content is left.
            const int fd = open(dir_.File("inode" + std::to_string(i)).c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                ASSERT_EQ(errno, ENOSPC);
                break;
            }
            close(fd);
        }
    }

    TempDir dir_;
    bool mounted_ = false;
};

TEST_F(FullFileSystem, NoSpaceForTheNewContentLeavesTheOldFile)
{
    MountTmpfs("size=64k,mode=0700");
    const std::string old = "[A]\na=1\n[B]\nb=2\n";
    WriteFile(Path(), old);
    ASSERT_EQ(chmod(Path().c_str(), 0640), 0);
    FillBlocks();
    // Includes the filler, so the later comparison finds both a leftover new file and a file that
    // went missing.
    const std::vector<std::string> before = dir_.Entries();

    // 16384 bytes are four blocks of 4096, more than the full file system can take, yet well
    // within 64k once the filler is gone.
    HashPtr hash = MakeHash({{"a", std::string(16384, 'x')}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 0);
    // Inodes are still free, so the new file can be created and the failure comes when its content
    // is written. In the test without inodes the creation itself fails, with TLIBC_E_OPEN; errno
    // is ENOSPC in both.
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_WRITE);
    EXPECT_EQ(TLIBCErrorGetErrno(), ENOSPC);
    EXPECT_EQ(ReadExistingFile(Path()), old);
    EXPECT_EQ(dir_.Entries(), before);
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // With room again the same call goes through: it was the space.
    ASSERT_EQ(unlink(dir_.File("filler").c_str()), 0);
    EXPECT_EQ(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 1);
    EXPECT_EQ(ReadExistingFile(Path()), "[A]\na=" + std::string(16384, 'x') + "\n[B]\nb=2\n");
}

TEST_F(FullFileSystem, NoInodeForTheNewFileLeavesTheOldFile)
{
    // The limit of 16 inodes also covers the root folder and conf.ini, so FillInodes reaches it
    // after a few files.
    MountTmpfs("size=64k,nr_inodes=16,mode=0700");
    const std::string old = "[A]\na=1\n";
    WriteFile(Path(), old);
    FillInodes();
    const std::vector<std::string> before = dir_.Entries();

    // The new content is tiny and blocks are free, so the missing inode is what stops the write.
    HashPtr hash = MakeHash({{"a", "2"}});
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileAddSection(Path().c_str(), "A", hash.get(), 0), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
    EXPECT_EQ(TLIBCErrorGetErrno(), ENOSPC);
    EXPECT_EQ(ReadExistingFile(Path()), old);
    EXPECT_EQ(dir_.Entries(), before);
}

} // namespace
