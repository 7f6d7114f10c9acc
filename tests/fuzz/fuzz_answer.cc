// What a service sends back, made of hostile bytes, through the reader of
// tavo-webapi call --socket.
//
// Beyond not crashing: an answer read whole has its line inside the body
// of the bytes given, free of newlines and NULs, and a text for the host's
// failures (empty for the rest); the same line sent back alone in a plain
// answer reads the same again; and an answer without a line still names an
// HTTP status of three digits at most.
#include "socket_call.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

void CheckRead(const std::string &bytes, const tavo_socket_answer &answer)
{
    const char *const begin = bytes.data();
    FUZZ_CHECK(answer.line > begin && answer.line + answer.length <= begin + bytes.size());
    // The head ends before it, its first CR made the head's NUL.
    FUZZ_CHECK(std::memcmp(answer.line - 4, "\0\n\r\n", 4) == 0);
    FUZZ_CHECK(std::memchr(answer.line, '\n', answer.length) == nullptr);
    FUZZ_CHECK(std::memchr(answer.line, '\0', answer.length) == nullptr);
    FUZZ_CHECK(answer.error != nullptr);

    const std::string line(answer.line, answer.length);
    std::string again = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(line.size() + 1) +
                        "\r\n\r\n" + line + "\n";
    tavo_socket_answer reread;
    FUZZ_CHECK(tavo_socket_answer_read(again.data(), again.size(), &reread) ==
               TAVO_SOCKET_ANSWER_READ);
    FUZZ_CHECK(reread.error_code == answer.error_code && reread.http_status == 200);
    FUZZ_CHECK(std::strcmp(reread.error, answer.error) == 0);
    std::free(reread.error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Read in place, as the client reads what it received: the bytes with a NUL after them.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    tavo_socket_answer answer;
    switch (tavo_socket_answer_read(bytes.data(), bytes.size(), &answer)) {
    case TAVO_SOCKET_ANSWER_NOT_HTTP: break;
    case TAVO_SOCKET_ANSWER_NO_LINE:
        FUZZ_CHECK(answer.http_status >= 0 && answer.http_status <= 999);
        break;
    case TAVO_SOCKET_ANSWER_READ:
        CheckRead(bytes, answer);
        std::free(answer.error);
        break;
    }
    return 0;
}
