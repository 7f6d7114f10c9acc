// The core library's new file of a write whose writer died before its
// rename: the next write of the same file removes it, and nothing else.
// The crash test meets such files for real; here they are laid out by hand,
// as a writer killed between its creation and its rename leaves them.
#include <tavo/tlibc.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class Folder {
public:
    Folder()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "abandoned.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~Folder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    std::string operator/(const std::string &name) const { return path_ + "/" + name; }
    bool ok() const { return !path_.empty(); }

    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(path_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string path_;
};

void Write(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

int AddSection(const std::string &path, const char *key, const char *value)
{
    TLIBCSzHash *hash = TLIBCSzHashAlloc(4);
    EXPECT_NE(nullptr, hash);
    EXPECT_GE(TLIBCSzHashSetValue(&hash, key, value), 0);
    const int rc = TLIBCFileAddSection(path.c_str(), "SETTINGS", hash, TLIBC_SECTION_REPLACE);
    TLIBCSzHashFree(hash);
    return rc;
}

TEST(AbandonedNewFile, NextWriteRemovesItAndNothingElse)
{
    Folder dir;
    ASSERT_TRUE(dir.ok());
    const std::string target = dir / "wan.conf.tmp";
    Write(target, "[SETTINGS]\npptp_passthrough_enable=no\n");
    // Left by two writers that died: a new file half written, and one empty.
    Write(dir / "wan.conf.tmp.tlibc-new-a1B2c3", "[SETTINGS]\npptp_passth");
    Write(dir / "wan.conf.tmp.tlibc-new-ZZZZZZ", "");
    // A writer at work holds its new file locked.
    Write(dir / "wan.conf.tmp.tlibc-new-live00", "[SETTINGS]\n");
    const int live = open((dir / "wan.conf.tmp.tlibc-new-live00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(0, flock(live, LOCK_EX));
    // Names that are not the library's new files of this target.
    const std::vector<std::string> others = {"wan.conf.tmp.backup", "wan.conf.tmp.tlibc-new-short",
                                             "wan.conf.tlibc-new-a1B2c3",
                                             "lan.conf.tmp.tlibc-new-a1B2c3"};
    for (const std::string &name : others)
        Write(dir / name, "keep\n");
    ASSERT_EQ(0, mkdir((dir / "wan.conf.tmp.tlibc-new-dir000").c_str(), 0755));

    ASSERT_EQ(1, AddSection(target, "pptp_passthrough_enable", "yes"));
    EXPECT_EQ("[SETTINGS]\npptp_passthrough_enable=yes\n", Read(target));

    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {"wan.conf.tmp", "wan.conf.tmp.tlibc-new-dir000",
                                     "wan.conf.tmp.tlibc-new-live00"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(expected, dir.Names());
    for (const std::string &name : others)
        EXPECT_EQ("keep\n", Read(dir / name)) << name;

    // Once its writer is gone, the next write removes that one too.
    close(live);
    ASSERT_EQ(1, AddSection(target, "pptp_passthrough_enable", "no"));
    expected.erase(std::find(expected.begin(), expected.end(), "wan.conf.tmp.tlibc-new-live00"));
    EXPECT_EQ(expected, dir.Names());
}

} // namespace
