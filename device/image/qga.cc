// tavo-qga: the host's side of the booted machine's guest agent (QEMU's
// qemu-guest-agent protocol on the virtio port's Unix socket).
//
//   tavo-qga SOCKET ping SECONDS     poll until the agent answers (exit 0),
//                                    or 1 when it did not within SECONDS
//   tavo-qga SOCKET exec CMD [ARG...] run CMD on the device, print its
//                                    output, exit with its status
//   tavo-qga SOCKET reboot|poweroff  a clean reboot or power-off of the device
//
// Every exchange first syncs with the agent (guest-sync-delimited), so that
// the answer of an earlier client that gave up is never taken for this one's.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <json/json.h>
#include <random>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// One connection to the agent's socket, closed with the object. Callers check ok(), then Sync,
// then Call. Call takes the next line that parses as its answer without checking whose it is, so
// Sync has to drain stale answers first.
class Agent {
public:
    explicit Agent(const char *path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room in sun_path for its terminating null. Returning here leaves ok_
        // false, and the destructor still closes a descriptor that was opened.
        if (fd_ < 0 || std::strlen(path) >= sizeof addr.sun_path)
            return;
        std::strcpy(addr.sun_path, path);
        ok_ = connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    }
    ~Agent()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    // A copy would close the same descriptor a second time.
    Agent(const Agent &) = delete;
    Agent &operator=(const Agent &) = delete;

    // Syncs, then sends REQUEST; the answer's "return" member, or null when
    // there was none within SECONDS (or an error).
    bool Sync(int seconds)
    {
        // Masked to 31 bits, so the id also fits a signed int.
        const unsigned id = std::random_device{}() & 0x7fffffff;
        if (!Send("{\"execute\":\"guest-sync-delimited\",\"arguments\":{\"id\":" +
                  std::to_string(id) + "}}"))
            return false;
        // One deadline covers all the reads below, so stale answers with other ids are dropped
        // without extending the wait.
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            Json::Value answer;
            if (!Read(end, answer))
                return false;
            if (answer["return"].isUInt() && answer["return"].asUInt() == id)
                return true;
        }
    }

    Json::Value Call(const Json::Value &request, int seconds)
    {
        Json::StreamWriterBuilder writer;
        // Without indentation the writer puts the request on a single line, as Send ends each
        // message with one newline.
        writer["indentation"] = "";
        if (!Send(Json::writeString(writer, request)))
            return Json::nullValue;
        Json::Value answer;
        // A late answer is not taken back: it stays in the stream, where the next Read would find
        // it.
        if (!Read(Clock::now() + std::chrono::seconds(seconds), answer))
            return Json::nullValue;
        if (answer.isMember("error"))
            std::fprintf(stderr, "tavo-qga: %s\n", answer["error"]["desc"].asString().c_str());
        return answer["return"];
    }

    bool ok() const { return ok_; }

private:
    bool Send(const std::string &text)
    {
        const std::string line = text + "\n";
        // A short write counts as failure; the remainder is not sent.
        return write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // One JSON line of the agent's (the sync's 0xff marker skipped).
    bool Read(Clock::time_point end, Json::Value &answer)
    {
        // Uses up whole lines already in buffer_ before it waits on the socket, since one chunk
        // can carry several answers.
        for (;;) {
            const auto nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                // Whatever precedes the first brace is dropped. A line without a brace, or one
                // that does not parse, is passed over and the search goes on.
                const auto start = line.find('{');
                if (start == std::string::npos)
                    continue;
                Json::CharReaderBuilder reader;
                std::string errors;
                const char *begin = line.data() + start;
                std::unique_ptr<Json::CharReader> parse(reader.newCharReader());
                if (parse->parse(begin, line.data() + line.size(), &answer, &errors))
                    return true;
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            pollfd p{fd_, POLLIN, 0};
            // The time left is checked before poll, which would take a negative timeout as no
            // limit at all.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            // Zero means the other end closed the connection, so no further line can come.
            if (n <= 0)
                return false;
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    int fd_;
    bool ok_ = false;
    // Bytes received but not yet consumed: a partial line or later answers, kept from one Read to
    // the next.
    std::string buffer_;
};

// Collects six bits a character and emits a byte once eight are there. For "TW", T is 19 and W is
// 22, so bits is 1238 with count 12; shifting right by 4 gives 77, the letter M, and 4 bits stay
// for the next character. Padding and line breaks are not in the alphabet and are skipped, and
// leftover bits at the end are dropped.
std::string Base64Decode(const std::string &in)
{
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : in) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xff));
        }
    }
    return out;
}

int Ping(const char *path, int seconds)
{
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        // Each try opens a new connection, so a socket that does not exist yet or a sync that
        // timed out does not spoil the next one. The last try may run past the deadline by its own
        // 2 s.
        Agent agent(path);
        if (agent.ok() && agent.Sync(2))
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return 1;
}

int Exec(const char *path, int argc, char **argv)
{
    Agent agent(path);
    if (!agent.ok() || !agent.Sync(10)) {
        std::fprintf(stderr, "tavo-qga: no agent answers on %s\n", path);
        return 125;
    }
    Json::Value request;
    request["execute"] = "guest-exec";
    request["arguments"]["path"] = argv[0];
    // Set before the loop, so that a command without arguments sends an empty array.
    request["arguments"]["arg"] = Json::arrayValue;
    for (int i = 1; i < argc; ++i)
        request["arguments"]["arg"].append(argv[i]);
    request["arguments"]["capture-output"] = true;
    const Json::Value started = agent.Call(request, 10);
    // Also catches the null that Call returns on a timeout, as indexing a null value yields null.
    if (!started["pid"].isInt())
        return 125;
    Json::Value status;
    status["execute"] = "guest-exec-status";
    status["arguments"]["pid"] = started["pid"];
    // There is no limit on the command's whole run, only 10 s for each status answer. Its output
    // is printed in one piece once it has exited.
    for (;;) {
        const Json::Value state = agent.Call(status, 10);
        if (!state.isObject())
            return 125;
        if (state["exited"].asBool()) {
            const std::string out = Base64Decode(state["out-data"].asString());
            const std::string err = Base64Decode(state["err-data"].asString());
            std::fwrite(out.data(), 1, out.size(), stdout);
            std::fwrite(err.data(), 1, err.size(), stderr);
            // A command ended by a signal has no exit code; it gives 125, like a failed exchange
            // with the agent.
            return state.isMember("exitcode") ? state["exitcode"].asInt() : 125;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Shutdown(const char *path, const char *mode)
{
    Agent agent(path);
    // A machine whose agent cannot be reached or synced with is reported as 1, and no shutdown is
    // sent.
    if (!agent.ok() || !agent.Sync(10))
        return 1;
    Json::Value request;
    request["execute"] = "guest-shutdown";
    request["arguments"]["mode"] = mode;
    // A successful shutdown answers nothing: the agent is gone.
    const Json::Value answer = agent.Call(request, 2);
    return answer.isObject() && answer.isMember("error") ? 1 : 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: tavo-qga SOCKET ping SECONDS | exec CMD [ARG...] | reboot | poweroff\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return Usage();
    const std::string verb = argv[2];
    if (verb == "ping" && argc == 4)
        return Ping(argv[1], std::atoi(argv[3]));
    // Drops the program, socket and verb: for "exec ls -l" argc is 5, and Exec gets 2 words with
    // "ls" first.
    if (verb == "exec" && argc >= 4)
        return Exec(argv[1], argc - 3, argv + 3);
    // The agent's own name for a power-off is "powerdown".
    if ((verb == "reboot" || verb == "poweroff") && argc == 3)
        return Shutdown(argv[1], verb == "reboot" ? "reboot" : "powerdown");
    // An unknown verb ends here, and so does a known one with the wrong number of arguments.
    return Usage();
}
