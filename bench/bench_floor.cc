#include "bench_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {
namespace {

// The settings the floor writes: as long as an update's.
constexpr char kSettings[] = "[SETTINGS]\npptp_passthrough_enable=yes\n"
                             "ipsec_passthrough_enable=yes\nl2tp_passthrough_enable=yes\n";
// Each tool stands in for the real one ahead on PATH, records what it is
// given beside itself and hands over; none names a folder of this machine.
std::string RecordingInput(const std::string &tool)
{
    return "#!/bin/sh\ncat >\"$0.in\"\nexec /sbin/" + tool + " \"$@\" <\"$0.in\"\n";
}
std::string RecordingArgs(const std::string &tool)
{
    // Appends one line per call, so the script's first deletion stays the first line for
    // FirstMark.
    return "#!/bin/sh\nprintf '%s\\n' \"$*\" >>\"$0.args\"\nexec /usr/sbin/" + tool + " \"$@\"\n";
}
constexpr char kFixedPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

std::runtime_error Failure(const std::string &what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string ReadAll(const std::string &path)
{
    // A file that cannot be opened reads as "". Capture relies on this: when the script deletes
    // nothing there is no conntrack.args, and the mark stays empty.
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteTool(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out.flush() || ::chmod(path.c_str(), 0755) != 0)
        throw Failure("cannot write " + path);
}

const Argv &NatDump()
{
    static const Argv argv({"/sbin/iptables-save", "-t", "nat"});
    return argv;
}

const Argv &Save(bool ipv6)
{
    static const Argv save({"/sbin/iptables-save"});
    static const Argv save6({"/sbin/ip6tables-save"});
    return ipv6 ? save6 : save;
}

// As the script runs them: waiting up to 10 s for the xtables lock.
const Argv &Restore(bool ipv6)
{
    static const Argv restore({"/sbin/iptables-restore", "-w", "10", "--noflush"});
    static const Argv restore6({"/sbin/ip6tables-restore", "-w", "10", "--noflush"});
    return ipv6 ? restore6 : restore;
}

// The mark of the first deletion recorded ("-D --mark MARK"), or "".
std::string FirstMark(const std::string &args)
{
    const std::string flag = "--mark ";
    const size_t at = args.find(flag);
    if (at == std::string::npos)
        return "";
    // With "-D --mark 5\n" the flag is at 3, start is 10 and the newline at 11 ends the mark "5".
    // If no separator follows, the count is huge and substr stops at the end of the text.
    const size_t start = at + flag.size();
    return args.substr(start, args.find_first_of(" \n", start) - start);
}

} // namespace

// Members are initialised in the order the class declares them: settings_ reads the conf_dir
// parameter before conf_dir_ moves from it, and new_settings_ needs settings_ already built.
UpdateFloor::UpdateFloor(std::string script, std::string work_dir, std::string conf_dir)
    : script_(std::move(script)), work_dir_(std::move(work_dir)),
      settings_(conf_dir + "/bench-floor.conf"), new_settings_(settings_ + ".new"),
      conf_dir_(std::move(conf_dir))
{
    if (::mkdir(work_dir_.c_str(), 0755) != 0 && errno != EEXIST)
        throw Failure("cannot create " + work_dir_);
    for (const char *tool : {"iptables-restore", "ip6tables-restore"})
        WriteTool(work_dir_ + "/" + tool, RecordingInput(tool));
    WriteTool(work_dir_ + "/conntrack", RecordingArgs("conntrack"));
}

UpdateFloor::~UpdateFloor()
{
    ::unlink(settings_.c_str());
    ::unlink(new_settings_.c_str());
}

void UpdateFloor::Capture()
{
    const std::string args = work_dir_ + "/conntrack.args";
    ::unlink(args.c_str());
    MustRun(Argv({"/usr/bin/env", "PATH=" + work_dir_ + ":" + kFixedPath, script_, "restart"}));
    rules_ = ReadAll(work_dir_ + "/iptables-restore.in");
    rules6_ = ReadAll(work_dir_ + "/ip6tables-restore.in");
    mark_ = FirstMark(ReadAll(args));
    deletion_ = std::make_unique<Argv>(
        std::vector<std::string>{"/usr/sbin/conntrack", "-D", "--mark", mark_});
    if (rules_.empty() || rules6_.empty())
        throw std::runtime_error("the script's restores recorded no rules");
}

void UpdateFloor::WriteSettings() const
{
    const int fd = ::open(new_settings_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw Failure("cannot create " + new_settings_);
    const size_t size = sizeof(kSettings) - 1;
    const bool written = ::write(fd, kSettings, size) == static_cast<ssize_t>(size);
    // Synced before CommitSettings renames it, so that a crash cannot leave the final name on a
    // file whose data never reached the disk.
    const bool synced = written && ::fsync(fd) == 0;
    // close comes first in the condition, so the descriptor is released even when the write or
    // sync failed.
    if (::close(fd) != 0 || !synced)
        throw Failure("cannot write " + new_settings_);
}

void UpdateFloor::CommitSettings() const
{
    if (::rename(new_settings_.c_str(), settings_.c_str()) != 0)
        throw Failure("cannot rename " + new_settings_);
    const int dir = ::open(conf_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0)
        ::close(dir);
    if (!synced)
        throw Failure("cannot sync " + conf_dir_);
}

void UpdateFloor::Run() const
{
    RunReading(NatDump(), Start::kSpawn);
    WriteSettings();
    RunReading(Save(false), Start::kSpawn);
    RunReading(Save(true), Start::kSpawn);
    MustRun(Restore(false), &rules_);
    MustRun(Restore(true), &rules6_);
    CommitSettings();
}

void UpdateFloor::Delete() const
{
    if (mark_.empty())
        throw std::runtime_error("the capture deleted no connections");
    // conntrack fails when there was nothing to delete; the walk is done.
    std::string output;
    // Qualified, because a plain Run would find the member function here. The exit status is
    // dropped on purpose.
    bench::Run(*deletion_, nullptr, &output);
}

} // namespace bench
