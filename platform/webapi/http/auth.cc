/*
 * Loads the bearer token from its file and checks Authorization headers against it. ReadTokenFile
 * lets through only a token of limited length without spaces, and BearerMatches relies on that
 * when it skips spaces before the comparison.
 */
#include "auth.h"

#include "secret_file.h"

#include "common/failure.h"

#include <strings.h>

namespace tavo::http {
namespace {

using common::Fail;

// RFC 6750's token68 and more: any visible ASCII, no space.
bool Usable(const std::string &token)
{
    for (const char c : token) {
        // Holds whether char is signed or not: a byte above 0x7f is either negative, and so below
        // the space, or greater than '~'.
        if (c <= ' ' || c > '~')
            return false;
    }
    return !token.empty();
}

bool SameBytes(const std::string &given, const std::string &token)
{
    // Over the given bytes whatever they hold; the length alone decides early,
    // and a length is no secret worth the bytes.
    if (given.size() != token.size())
        return false;
    // Collects the differing bits of all positions; volatile keeps the compiler from leaving the
    // loop at the first difference.
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < token.size(); ++i)
        difference = difference | static_cast<unsigned char>(given[i] ^ token[i]);
    return difference == 0;
}

} // namespace

bool ReadTokenFile(const std::string &path, std::string &token, std::string &warning,
                   std::string &error)
{
    // The one extra character is for the trailing newline.
    static const FileRules kRules = {"token file", kMaxTokenChars + 1, FileRules::kOwnerWarned};
    std::string content;
    if (!ReadRuledFile(path, kRules, content, warning, error))
        return false;
    // Only one newline goes. After "\r\n" the CR stays and Usable refuses the token.
    if (!content.empty() && content.back() == '\n')
        content.pop_back();
    if (content.empty())
        return Fail(error, "the token file " + path + " is empty");
    if (!Usable(content))
        return Fail(error, "the token file " + path +
                               " must hold one token of visible characters, without spaces");
    if (content.size() < kMinTokenChars)
        return Fail(error, "the token in " + path +
                               " is too short: " + std::to_string(content.size()) +
                               " characters, at least " + std::to_string(kMinTokenChars));
    if (content.size() > kMaxTokenChars)
        return Fail(error, "the token in " + path + " is too long: more than " +
                               std::to_string(kMaxTokenChars) + " characters");
    token = std::move(content);
    return true;
}

bool BearerMatches(const char *authorization, const std::string &token)
{
    static const char kScheme[] = "Bearer";
    const size_t scheme_length = sizeof(kScheme) - 1;
    // The comparison stops at a NUL, so a short header is not read past its end. Once six
    // characters match, index 6 is at worst the closing NUL; "Bearerx" fails there.
    if (authorization == nullptr || strncasecmp(authorization, kScheme, scheme_length) != 0 ||
        authorization[scheme_length] != ' ')
        return false;
    const char *given = authorization + scheme_length;
    // Several spaces are allowed. With nothing after them the given token has length 0, which no
    // token from ReadTokenFile has.
    while (*given == ' ')
        ++given;
    return SameBytes(given, token);
}

} // namespace tavo::http
