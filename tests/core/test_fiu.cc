// The fault-injection build of the library: each failure point makes its
// function fail as the real failure would, with the right result and error
// record, and leaves the caller's data as it was.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <fiu-control.h>
#include <fiu.h>

#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using tavotest::ReadExistingFile;
using tavotest::TempDir;
using tavotest::WriteFile;

// Enables one failure point for the life of the object.
class FailPoint {
public:
    // Arms the point through fiu_enable, which returns 0 on success; a test that wants to be sure
    // of the injection asserts Enabled(). Only the pointer is kept, so the name must outlive the
    // object, as the string literals used here do.
    explicit FailPoint(const char *name) : name_(name)
    {
        enabled_ = fiu_enable(name, 1, nullptr, 0) == 0;
    }
    // Disarming in the destructor means a failed ASSERT that returns early still leaves the point
    // off for the tests that follow.
    ~FailPoint() { fiu_disable(name_); }
    bool Enabled() const { return enabled_; }

private:
    const char *name_;
    bool enabled_;
};

class Fiu : public testing::Test {
protected:
    // libfiu has to be initialised before a point can be enabled. Doing it per suite covers
    // FiuAddSection too, which inherits this function.
    static void SetUpTestSuite() { fiu_init(0); }
};

TEST_F(Fiu, ListAlloc)
{
    FailPoint point("tlibc/list/alloc");
    ASSERT_TRUE(point.Enabled());
    TLIBCErrClear();
    EXPECT_EQ(TLIBCSzListAlloc(4), nullptr);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    EXPECT_EQ(TLIBCErrorGetErrno(), ENOMEM);
}

TEST_F(Fiu, ListAdd)
{
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TLIBCSzListAdd(&list, "kept"), 1);
    {
        // The inner scope switches the point off before the checks below, so they see the library
        // working normally on the list the failed call left behind.
        FailPoint point("tlibc/list/add");
        TLIBCErrClear();
        EXPECT_LT(TLIBCSzListAdd(&list, "lost"), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    }
    EXPECT_EQ(list->count, 1);
    EXPECT_STREQ(TLIBCSzListGet(list, 0), "kept");
    TLIBCSzListFree(list);
}

TEST_F(Fiu, ListAddFailureInsideReadLinesRollsBack)
{
    TempDir dir;
    WriteFile(dir.File("lines"), "a\nb\n");
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TLIBCSzListAdd(&list, "kept"), 1);
    {
        FailPoint point("tlibc/list/add");
        // The reader adds lines through the same failing path, so an error inside it has to reach
        // the caller as its own result, with the entry from before the call still in place.
        EXPECT_LT(TLIBCFileReadLines(dir.File("lines").c_str(), &list), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    }
    EXPECT_EQ(list->count, 1);
    TLIBCSzListFree(list);
}

TEST_F(Fiu, HashAllocAndGrowth)
{
    {
        FailPoint point("tlibc/hash/alloc");
        TLIBCErrClear();
        EXPECT_EQ(TLIBCSzHashAlloc(4), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    }
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "a", "1"), 1);
    // Setting a value takes the address of the pointer because growth may replace the block. The
    // saved copy shows that a failed growth leaves the caller's pointer as it was, not null or
    // moved.
    TLIBCSzHash *before = hash;
    {
        // The second key needs a bigger block.
        FailPoint point("tlibc/hash/alloc");
        TLIBCErrClear();
        EXPECT_LT(TLIBCSzHashSetValue(&hash, "b", "2"), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    }
    EXPECT_EQ(hash, before);
    EXPECT_EQ(TLIBCSzHashCount(hash), 1);
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "a"), "1");
    EXPECT_EQ(TLIBCSzHashGetValue(hash, "b"), nullptr);
    // The same insertion succeeds once the point is off, which shows that the failed attempt left
    // the hash usable.
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "b", "2"), 1);
    TLIBCSzHashFree(hash);
}

TEST_F(Fiu, HashSet)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(4);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "a", "1"), 1);
    {
        FailPoint point("tlibc/hash/set");
        TLIBCErrClear();
        // Both ways through the setter are tried: replacing the value of an existing key and
        // adding a new one. Afterwards "a" must still be "1" and the count 1.
        EXPECT_LT(TLIBCSzHashSetValue(&hash, "a", "changed"), 0);
        EXPECT_LT(TLIBCSzHashSetValue(&hash, "new", "x"), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NOMEM);
    }
    EXPECT_STREQ(TLIBCSzHashGetValue(hash, "a"), "1");
    EXPECT_EQ(TLIBCSzHashCount(hash), 1);
    TLIBCSzHashFree(hash);
}

TEST_F(Fiu, FileOpenForReadersAndTouch)
{
    TempDir dir;
    const std::string path = dir.File("kv");
    WriteFile(path, "[A]\na=1\n");
    // The point stays on to the end of the test, so the reads and the touch below all meet it. The
    // file is written first, which rules out a missing file as the cause of the errors.
    FailPoint point("tlibc/file/open");
    char value[8];
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileGetKeyValue(path.c_str(), "a", value, sizeof value, TLIBC_KV_RAW), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
    TLIBCSzList *list = TLIBCSzListAlloc(1);
    EXPECT_LT(TLIBCFileReadLines(path.c_str(), &list), 0);
    // A read that cannot open its file must add nothing, and must leave a list that can still be
    // inspected and freed.
    EXPECT_EQ(list->count, 0);
    TLIBCSzListFree(list);
    TLIBCErrClear();
    EXPECT_LT(TLIBCFileTouch(dir.File("new").c_str()), 0);
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_OPEN);
    EXPECT_FALSE(tavotest::fs::exists(dir.File("new")));
}

// Each point on the way of TLIBCFileAddSection: the call fails with its code
// and the old file is left byte for byte, with no new file beside it.
struct WritePoint {
    const char *point;
    // The library's error code and the errno are checked separately, since a caller can read both
    // from the error record.
    int code;
    int err;
};

// Without this overload GoogleTest would print the struct as raw bytes. Going through std::string
// prints the text alone, without the pointer's address.
void PrintTo(const WritePoint &c, std::ostream *os)
{
    *os << testing::PrintToString(std::string(c.point));
}

// WithParamInterface adds the parameter without a second testing::Test base, which TestWithParam
// would bring in beside the one from Fiu.
class FiuAddSection : public Fiu, public testing::WithParamInterface<WritePoint> {};

TEST_P(FiuAddSection, LeavesTheOldFile)
{
    const WritePoint &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("conf.ini");
    // The second section shows in the final check that a successful replacement of A carries B
    // over.
    const std::string old = "[A]\na=1\n[B]\nb=1\n";
    WriteFile(path, old);
    TLIBCSzHash *hash = TLIBCSzHashAlloc(1);
    ASSERT_NE(hash, nullptr);
    ASSERT_EQ(TLIBCSzHashSetValue(&hash, "a", "2"), 1);
    {
        FailPoint point(c.point);
        TLIBCErrClear();
        EXPECT_LT(TLIBCFileAddSection(path.c_str(), "A", hash, 0), 0);
        EXPECT_EQ(TLIBCErrGet(), c.code);
        EXPECT_EQ(TLIBCErrorGetErrno(), c.err);
    }
    EXPECT_EQ(ReadExistingFile(path), old);
    // An exact listing catches a half-made new file that the failing step could have left in the
    // folder.
    EXPECT_EQ(dir.Entries(), std::vector<std::string>{"conf.ini"});
    // With the point off again the same call goes through.
    EXPECT_EQ(TLIBCFileAddSection(path.c_str(), "A", hash, 0), 1);
    EXPECT_EQ(ReadExistingFile(path), "[A]\na=2\n[B]\nb=1\n");
    TLIBCSzHashFree(hash);
}

INSTANTIATE_TEST_SUITE_P(Points, FiuAddSection,
                         testing::Values(WritePoint{"tlibc/file/open", TLIBC_E_OPEN, EACCES},
                                         WritePoint{"tlibc/file/write", TLIBC_E_WRITE, ENOSPC},
                                         WritePoint{"tlibc/file/sync", TLIBC_E_SYNC, EIO},
                                         WritePoint{"tlibc/file/rename", TLIBC_E_RENAME, EIO}),
                         [](const testing::TestParamInfo<WritePoint> &p) {
                             // Test names cannot contain slashes, so the part after the last one
                             // is used: in "tlibc/file/open" it is at index 10, and substr(11)
                             // gives "open". The last parts must therefore stay distinct.
                             std::string name = p.param.point;
                             return name.substr(name.rfind('/') + 1);
                         });

TEST_F(Fiu, Spawn)
{
    // Taken before any call, so a descriptor leaked by either failed start shows up as a
    // difference.
    const std::vector<int> fds = tavotest::OpenFds();
    {
        FailPoint point("tlibc/spawn");
        TLIBCErrClear();
        // The cast makes the end marker of the variadic list a char pointer, the type of the
        // arguments it closes.
        EXPECT_LT(TLIBCExecl("/bin/true", TLIBC_EXEC_DEFAULT, static_cast<char *>(nullptr)), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_SPAWN);
        EXPECT_EQ(TLIBCErrorGetErrno(), EAGAIN);
        TLIBCErrClear();
        EXPECT_EQ(TLIBCPopen("/bin/true", "r", static_cast<char *>(nullptr)), nullptr);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_SPAWN);
    }
    EXPECT_EQ(tavotest::OpenFds(), fds); // the stream's pipe went too
    EXPECT_EQ(TLIBCExecl("/bin/true", TLIBC_EXEC_DEFAULT, static_cast<char *>(nullptr)), 0);
}

} // namespace
