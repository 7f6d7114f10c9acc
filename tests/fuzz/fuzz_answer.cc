// What a service sends back, made of hostile bytes, through the reader of
// tavo-webapi call --socket.
//
// Beyond not crashing: an answer read whole has a line inside the bytes
// given, free of newlines; the same line sent back alone in a plain answer
// reads the same again; a line that is not JSON is answered with the host's
// code for that; and an answer without a line still names an HTTP status of
// three digits at most.
#include "socket_call.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "fuzz_syslog.h"

namespace {

using tavo::cli::AnswerReading;
using tavo::cli::ReadSocketAnswer;
using tavo::cli::SocketAnswer;

void CheckRead(const std::string &bytes, const SocketAnswer &answer)
{
    FUZZ_CHECK(bytes.find(answer.line) != std::string::npos);
    FUZZ_CHECK(answer.line.find('\n') == std::string::npos);
    const std::string again =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(answer.line.size() + 1) +
        "\r\n\r\n" + answer.line + "\n";
    SocketAnswer reread;
    FUZZ_CHECK(ReadSocketAnswer(again, reread) == AnswerReading::kRead);
    FUZZ_CHECK(reread.http_status == 200 && reread.line == answer.line);
    FUZZ_CHECK(reread.answer.error_code == answer.answer.error_code);
    FUZZ_CHECK(reread.answer.error == answer.answer.error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    SocketAnswer answer;
    switch (ReadSocketAnswer(bytes, answer)) {
    case AnswerReading::kNotHttp: break;
    case AnswerReading::kNoLine:
        FUZZ_CHECK(answer.http_status >= 0 && answer.http_status <= 999);
        break;
    case AnswerReading::kNotJson: FUZZ_CHECK(answer.answer.error_code == -1); break;
    case AnswerReading::kRead: CheckRead(bytes, answer); break;
    }
    fuzz::Logged().clear();
    return 0;
}
