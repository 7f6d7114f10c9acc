// The per-thread error record.
#include <gtest/gtest.h>
#include <tavo/tlibc.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

// A snapshot of one thread's error record. The file name is copied into a string, so later
// failures or clears don't change it.
struct Record {
    int code;
    std::string file;
    int line;
    int err;
};

// Reads the calling thread's record, so it has to run on the thread that failed and before another
// library call fails there.
Record Current()
{
    return Record{TLIBCErrGet(), TLIBCErrorGetFile(), TLIBCErrorGetLine(), TLIBCErrorGetErrno()};
}

// An empty record names its file "-" and not null, so Current can build a string from it.
void ExpectEmpty(const Record &r)
{
    EXPECT_EQ(r.code, TLIBC_E_NONE);
    EXPECT_EQ(r.file, "-");
    EXPECT_EQ(r.line, 0);
    EXPECT_EQ(r.err, 0);
}

TEST(ErrorRecord, NewThreadStartsEmpty)
{
    TLIBCErrClear();
    EXPECT_EQ(TLIBCSzListAlloc(0), nullptr); // something on this thread
    std::thread([] { ExpectEmpty(Current()); }).join();
}

TEST(ErrorRecord, FailureRecordsCodeSourceLineAndErrno)
{
    tavotest::TempDir dir;
    TLIBCErrClear();
    char value[8];
    ASSERT_LT(
        TLIBCFileGetKeyValue(dir.File("missing").c_str(), "k", value, sizeof value, TLIBC_KV_RAW),
        0);
    const Record r = Current();
    EXPECT_EQ(r.code, TLIBC_E_NOENT);
    EXPECT_EQ(r.err, ENOENT);
    EXPECT_GT(r.line, 0);
    // A bare source file name of the library, not a build path.
    EXPECT_EQ(r.file.find('/'), std::string::npos) << r.file;
    // More than three characters means that a name stands before the suffix.
    EXPECT_GT(r.file.size(), 3u);
    EXPECT_EQ(r.file.compare(r.file.size() - 3, 3, ".cc"), 0) << r.file;
}

TEST(ErrorRecord, DifferentFailureSitesAreTold)
{
    tavotest::TempDir dir;
    char value[8];
    TLIBCFileGetKeyValue(dir.File("missing").c_str(), "k", value, sizeof value, TLIBC_KV_RAW);
    const Record missing = Current();
    // The record isn't cleared first, so this failure has to replace the earlier one completely:
    // its errno is 0, with no ENOENT left over.
    TLIBCSzListAlloc(0);
    const Record bad_size = Current();
    EXPECT_EQ(bad_size.code, TLIBC_E_INVAL);
    EXPECT_EQ(bad_size.err, 0);
    // One difference is enough, since two failure sites may share a file or happen to share a line
    // number.
    EXPECT_TRUE(missing.file != bad_size.file || missing.line != bad_size.line);
}

// Successful calls don't reset the record, so a code means something only after a failure or after
// a clear beforehand.
TEST(ErrorRecord, SuccessLeavesItAndClearForgetsIt)
{
    TLIBCErrClear();
    ASSERT_EQ(TLIBCSzHashAlloc(0), nullptr);
    const Record failed = Current();
    ASSERT_EQ(failed.code, TLIBC_E_INVAL);

    TLIBCSzHash *hash = TLIBCSzHashAlloc(2);
    ASSERT_NE(hash, nullptr);
    EXPECT_EQ(TLIBCSzHashSetValue(&hash, "k", "v"), 1);
    EXPECT_EQ(TLIBCSzHashGetValue(hash, "absent"), nullptr); // a miss is no failure
    TLIBCSzHashFree(hash);
    const Record after = Current();
    EXPECT_EQ(after.code, failed.code);
    EXPECT_EQ(after.file, failed.file);
    EXPECT_EQ(after.line, failed.line);

    TLIBCErrClear();
    ExpectEmpty(Current());
}

// With a shared record, the new thread would start with the failure above, and its clear would
// wipe that failure before the last check.
TEST(ErrorRecord, ThreadsDoNotSeeEachOthersRecords)
{
    TLIBCErrClear();
    ASSERT_EQ(TLIBCSzListAlloc(-1), nullptr);
    std::thread([] {
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_NONE);
        EXPECT_LT(TLIBCStrTrimSpace(nullptr, TLIBC_TRIM_BOTH), 0);
        EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL);
        TLIBCErrClear();
    }).join();
    EXPECT_EQ(TLIBCErrGet(), TLIBC_E_INVAL); // the other thread's Clear did not reach here
}

} // namespace
