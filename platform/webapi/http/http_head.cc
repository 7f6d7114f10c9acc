/*
 * Parses the head of an HTTP request from the bytes received so far and checks the headers that
 * decide where its body ends. ParseHead takes the request line, then one field per line up to the
 * empty line, and stops at the first fault. It keeps nothing between calls: after kIncomplete the
 * caller passes the same bytes again with more behind them. CheckFraming and FindField then work
 * on the parsed fields, whose values are views into the caller's bytes, so those bytes must
 * outlive them.
 */
#include "http_head.h"

#include <tavo/webapi_host.h>

#include <strings.h>

namespace tavo::http {
namespace {

// Nineteen nines stay below 2^64 but exceed 2^63, so the number needs an unsigned type. Leading
// zeros count as digits too.
constexpr size_t kMaxLengthDigits = 19; // fits in 64 bits

// RFC 9110's tchar: what a method or a field name is made of.
bool IsTokenChar(char c)
{
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text)
{
    for (const char c : text) {
        if (!IsTokenChar(c))
            return false;
    }
    // An empty text is no token, which refuses a header line that starts with its colon.
    return !text.empty();
}

// Visible ASCII only: a client percent-encodes everything else.
bool IsTarget(std::string_view text)
{
    for (const char c : text) {
        // Bytes from 0x80 up fail whether char is signed or not: as negative values they fall
        // below the space, as positive ones above '~'.
        if (c <= ' ' || c > '~')
            return false;
    }
    return !text.empty();
}

// Visible characters, obs-text, spaces and tabs: never NUL, CR or another
// control character, which parsers downstream could read differently.
bool IsFieldValue(std::string_view text)
{
    for (const char c : text) {
        // Without the cast, a signed char would make bytes from 0x80 up negative, and they would
        // be refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < ' ' && c != '\t') || byte == 0x7f)
            return false;
    }
    return true;
}

bool IsDigits(std::string_view text)
{
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return !text.empty();
}

bool SameName(std::string_view a, std::string_view b)
{
    // The views are not NUL-terminated, so equal sizes are established before strncasecmp reads
    // that many characters from both.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view TrimBlanks(std::string_view text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return text.substr(text.size()); // empty, and still within the head
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Returning kRefused lets a parser record the fault and leave in one statement. The verdict is
// written only here, so after kParsed or kIncomplete it is as the caller passed it.
HeadStatus RefuseRequest(Verdict &verdict, int code, std::string detail)
{
    verdict.code = code;
    verdict.detail = std::move(detail);
    return HeadStatus::kRefused;
}

// The next line from *offset: false when its LF has not arrived yet. A CR
// that does not end the line is refused by the callers' syntax checks.
bool NextLine(std::string_view bytes, size_t *offset, std::string_view *line)
{
    const size_t lf = bytes.find('\n', *offset);
    if (lf == std::string_view::npos)
        return false;
    *line = bytes.substr(*offset, lf - *offset);
    // One CR at most is removed, and a line ending in LF alone is accepted as well. In "a\r\r\n"
    // the first CR stays in the line and fails the later checks.
    if (!line->empty() && line->back() == '\r')
        line->remove_suffix(1);
    *offset = lf + 1;
    return true;
}

HeadStatus ParseRequestLine(std::string_view line, Head &head, Verdict &verdict)
{
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are allowed. In "GET /a HTTP/1.1" they stand at 3 and 6, which makes the
    // target the two characters from 4 and the version everything from 7.
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return RefuseRequest(verdict, TAVO::kHostBadHttp,
                             "the request line is not METHOD TARGET VERSION");
    head.method = line.substr(0, first);
    head.target = line.substr(first + 1, second - first - 1);
    head.version = line.substr(second + 1);
    if (!IsToken(head.method) || !IsTarget(head.target))
        return RefuseRequest(verdict, TAVO::kHostBadHttp, "malformed request line");
    const std::string_view v = head.version;
    // The size is tested first, so the fixed positions after it exist. "HTTP/1.10" fails here as
    // malformed, while "HTTP/2.0" passes and is refused below as unsupported.
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.' || !IsDigits(v.substr(5, 1)) ||
        !IsDigits(v.substr(7, 1)))
        return RefuseRequest(verdict, TAVO::kHostBadHttp, "malformed HTTP version");
    if (v != "HTTP/1.1" && v != "HTTP/1.0")
        return RefuseRequest(verdict, TAVO::kHostHttpVersion, std::string(v));
    return HeadStatus::kParsed;
}

HeadStatus ParseField(std::string_view line, Head &head, Verdict &verdict)
{
    // The line must not be empty, or front() has nothing to read; ParseHead leaves its loop at an
    // empty line before calling this.
    if (line.front() == ' ' || line.front() == '\t')
        return RefuseRequest(verdict, TAVO::kHostBadHttp, "a header line is folded");
    const size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : x" is refused for its space.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
        return RefuseRequest(verdict, TAVO::kHostBadHttp, "malformed header line");
    const std::string_view value = line.substr(colon + 1);
    if (!IsFieldValue(value))
        return RefuseRequest(verdict, TAVO::kHostBadHttp, "a control character in a header value");
    head.fields.push_back({line.substr(0, colon), TrimBlanks(value)});
    return HeadStatus::kParsed;
}

HeadStatus TooLarge(Verdict &verdict)
{
    return RefuseRequest(verdict, TAVO::kHostHeadTooLarge,
                         "larger than " + std::to_string(kMaxHeadBytes) + " bytes");
}

} // namespace

HeadStatus ParseHead(std::string_view bytes, Head &head, Verdict &verdict)
{
    head = Head();
    // The search stops at the limit even when more bytes are at hand, so a head is parsed only if
    // its closing empty line lies within it. Exactly kMaxHeadBytes without an end is still
    // incomplete; one byte more is too large.
    const std::string_view within = bytes.substr(0, kMaxHeadBytes);
    size_t offset = 0;
    std::string_view line;
    // Empty lines ahead of the request line are skipped, but they count towards the limit and the
    // head's length.
    do {
        if (!NextLine(within, &offset, &line))
            return bytes.size() > kMaxHeadBytes ? TooLarge(verdict) : HeadStatus::kIncomplete;
    } while (line.empty());
    if (ParseRequestLine(line, head, verdict) != HeadStatus::kParsed)
        return HeadStatus::kRefused;
    for (;;) {
        if (!NextLine(within, &offset, &line))
            return bytes.size() > kMaxHeadBytes ? TooLarge(verdict) : HeadStatus::kIncomplete;
        if (line.empty())
            break;
        if (ParseField(line, head, verdict) != HeadStatus::kParsed)
            return HeadStatus::kRefused;
    }
    // The offset is just past the closing empty line, where the body starts. "GET / HTTP/1.1" with
    // its CRLF and an empty line gives 14 + 2 + 2 = 18.
    head.length = offset;
    return HeadStatus::kParsed;
}

Verdict CheckFraming(const std::vector<HeaderField> &fields, bool http10)
{
    Verdict verdict;
    const std::string_view *length = nullptr;
    const std::string_view *encoding = nullptr;
    bool authorization = false;
    for (const HeaderField &field : fields) {
        const bool is_length = SameName(field.name, "Content-Length");
        const bool is_encoding = SameName(field.name, "Transfer-Encoding");
        const bool is_authorization = SameName(field.name, "Authorization");
        // A repeat is refused even when both values agree, so that no later reader has to choose
        // between two. Other headers may repeat.
        if ((is_length && length) || (is_encoding && encoding) ||
            (is_authorization && authorization)) {
            RefuseRequest(verdict, TAVO::kHostBadHttp, "repeated " + std::string(field.name));
            return verdict;
        }
        length = is_length ? &field.value : length;
        encoding = is_encoding ? &field.value : encoding;
        authorization = authorization || is_authorization;
    }
    // The order decides the answer: a bad length is reported before a clash with
    // Transfer-Encoding, and HTTP/1.0 before the coding is looked at. The coding is compared
    // whole, so "gzip, chunked" is refused as not implemented.
    if (length && (!IsDigits(*length) || length->size() > kMaxLengthDigits))
        RefuseRequest(verdict, TAVO::kHostBadHttp, "Content-Length is not a number");
    else if (encoding && length)
        RefuseRequest(verdict, TAVO::kHostBadHttp, "both Transfer-Encoding and Content-Length");
    else if (encoding && http10)
        RefuseRequest(verdict, TAVO::kHostBadHttp, "Transfer-Encoding in an HTTP/1.0 request");
    else if (encoding && !SameName(*encoding, "chunked"))
        RefuseRequest(verdict, TAVO::kHostNotImplemented, "only chunked is");
    return verdict;
}

// The first match wins, in any letter case. Null means absent, while a header sent without a value
// gives a pointer to an empty view. The pointer leads into fields and holds only while that vector
// is unchanged.
const std::string_view *FindField(const std::vector<HeaderField> &fields, std::string_view name)
{
    for (const HeaderField &field : fields) {
        if (SameName(field.name, name))
            return &field.value;
    }
    return nullptr;
}

} // namespace tavo::http
