// The check every JSON text the host reads passes first (internal.h).
// jsoncpp, even in its strict mode, takes a comment inside a value, numbers
// such as 01, - and 1., raw control characters in strings and a lone low
// surrogate; so the grammar is checked here, and jsoncpp only builds the
// value of a text that passed.
#include "internal.h"

#include <cstddef>
#include <string>

namespace TAVO {
namespace {

// A recursive-descent pass over the bytes of one text that judges it without building any value.
// The methods share the cursor i_: each grammar method starts on the first byte of its construct
// and, on success, leaves i_ just past it. A false return travels straight up through the callers,
// so the reason recorded where the check stopped is the one reported. Nothing resets i_, depth_ or
// reason_, so one Checker serves one text.
class Checker {
public:
    Checker(const std::string &text, int max_depth) : t_(text), max_depth_(max_depth) {}

    bool Check(std::string &reason)
    {
        // A blank text fails in Value, as ended early. "1 2" fails at column 3: the number and the
        // blank are taken, and i_ is still short of the end.
        const bool ok =
            Blank() && Value() && Blank() && (i_ == t_.size() || Fail("text after the value"));
        reason = reason_;
        return ok;
    }

private:
    // The cast keeps bytes from 0x80 up positive, so -1 can only mean the end; a zero byte in the
    // text reads as 0.
    int Peek() const { return i_ < t_.size() ? static_cast<unsigned char>(t_[i_]) : -1; }

    // Where i_ stands, as line and column (bytes), both from 1.
    std::string Where() const
    {
        size_t line = 1;
        size_t start = 0;
        for (size_t k = 0; k < i_ && k < t_.size(); ++k) {
            if (t_[k] == '\n') {
                ++line;
                start = k + 1;
            }
        }
        return "line " + std::to_string(line) + ", column " + std::to_string(i_ - start + 1);
    }

    bool Fail(const char *what)
    {
        if (reason_.empty())
            reason_ =
                (Peek() == '/' ? std::string("a comment") : what) + std::string(" at ") + Where();
        return false;
    }

    bool Blank()
    {
        while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r')
            ++i_;
        // Blanks are optional; the constant true only lets the call sit in an && chain.
        return true;
    }

    bool Literal(const char *word)
    {
        const std::string w = word;
        // compare clamps to what is left, so a cut-off "tru" is simply unequal. "truex" passes
        // here, and the caller refuses the x.
        if (t_.compare(i_, w.size(), w) != 0)
            return Fail("not a value");
        i_ += w.size();
        return true;
    }

    bool Value()
    {
        switch (Peek()) {
        case '{': return Container('}');
        case '[': return Container(']');
        case '"': return String();
        case 't': return Literal("true");
        case 'f': return Literal("false");
        case 'n': return Literal("null");
        case -1: return Fail("the text ends early");
        default:
            return Peek() == '-' || (Peek() >= '0' && Peek() <= '9') ? Number()
                                                                     : Fail("not a value");
        }
    }

    // An object (close '}') or an array (close ']').
    bool Container(char close)
    {
        // Bounds the recursion through Value: with a limit of 2, "[[1]]" passes and a third
        // opening bracket is refused. A limit of 0 still lets plain values through.
        if (++depth_ > max_depth_) {
            reason_ = "nested deeper than " + std::to_string(max_depth_);
            return false;
        }
        ++i_;
        Blank();
        // The only place an empty container is accepted. After a comma the loop demands another
        // element, so "[1,]" fails in Value on the ']'.
        if (Peek() == close) {
            ++i_;
            --depth_;
            return true;
        }
        for (;;) {
            if (close == '}') {
                if (Peek() != '"')
                    return Fail("a name expected");
                if (!String() || !Blank())
                    return false;
                if (Peek() != ':')
                    return Fail("':' expected");
                ++i_;
                Blank();
            }
            if (!Value())
                return false;
            Blank();
            if (Peek() == close)
                break;
            if (Peek() != ',')
                return Fail(close == '}' ? "',' or '}' expected" : "',' or ']' expected");
            ++i_;
            Blank();
        }
        ++i_;
        --depth_;
        return true;
    }

    bool Digits()
    {
        const size_t start = i_;
        while (Peek() >= '0' && Peek() <= '9')
            ++i_;
        return i_ > start;
    }

    bool Number()
    {
        const size_t start = i_;
        if (Peek() == '-')
            ++i_;
        // A leading 0 stands alone: in "01" the 1 stays unread and the last test of this method
        // refuses it.
        if (Peek() == '0')
            ++i_;
        else if (!Digits())
            return BadNumber(start);
        // The comma operator steps over the point before asking for digits, so "1." fails; without
        // a point i_ does not move.
        if (Peek() == '.' && (++i_, !Digits()))
            return BadNumber(start);
        if (Peek() == 'e' || Peek() == 'E') {
            ++i_;
            if (Peek() == '+' || Peek() == '-')
                ++i_;
            if (!Digits())
                return BadNumber(start);
        }
        if (Peek() >= '0' && Peek() <= '9')
            return BadNumber(start); // a leading zero
        return true;
    }

    bool BadNumber(size_t start)
    {
        i_ = start;
        return Fail("a malformed number");
    }

    int Hex4()
    {
        // Returns -1 with i_ unmoved on failure, otherwise 0 to 0xFFFF.
        if (i_ + 4 > t_.size())
            return -1;
        int value = 0;
        for (size_t k = 0; k < 4; ++k) {
            const char c = t_[i_ + k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        i_ += 4;
        return value;
    }

    // After "\u": four hex digits, and a whole surrogate pair or none.
    bool Unicode(size_t escape)
    {
        const int unit = Hex4();
        if (unit < 0)
            return BadEscape(escape);
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return LoneSurrogate(escape);
        if (unit < 0xD800 || unit > 0xDBFF)
            return CodePoint(unit, escape);
        if (t_.compare(i_, 2, "\\u") != 0)
            return LoneSurrogate(escape);
        i_ += 2;
        const int low = Hex4();
        // The -1 of a malformed second escape is below the range too, so it is reported as a lone
        // surrogate.
        if (low < 0xDC00 || low > 0xDFFF)
            return LoneSurrogate(escape);
        // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return CodePoint(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), escape);
    }

    // I-JSON refuses the noncharacters too, written or escaped: U+FDD0 to
    // U+FDEF and the last two code points of every plane.
    bool CodePoint(int code, size_t start)
    {
        // The mask drops the plane and the lowest bit, so 0x1FFFE and 0x1FFFF both match.
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) {
            i_ = start;
            return Fail("a noncharacter");
        }
        return true;
    }

    bool BadEscape(size_t escape)
    {
        i_ = escape;
        return Fail("a bad escape");
    }

    bool LoneSurrogate(size_t escape)
    {
        i_ = escape;
        return Fail("a lone surrogate");
    }

    // One character of UTF-8 beyond ASCII, by the table of RFC 3629: no
    // overlong form, no surrogate, nothing above U+10FFFF.
    bool Utf8()
    {
        const int lead = Peek();
        int low = 0x80;
        int high = 0xBF;
        int more = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            // The narrowed bounds concern the second byte only: after E0 a lower one would be
            // overlong, after ED a higher one would encode a surrogate.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return Fail("invalid UTF-8");
        }
        const size_t start = i_++;
        // Keeps the lead's payload bits: 5, 4 or 3 for one, two or three more bytes. E2 82 AC
        // becomes 2, 0x82, then 0x20AC.
        int code = lead & (0x3F >> more);
        // The step restores the full range after the second byte. At the end of the text Peek
        // gives -1, below any low, so a cut-off character fails.
        for (int k = 0; k < more; ++k, ++i_, low = 0x80, high = 0xBF) {
            if (Peek() < low || Peek() > high) {
                i_ = start;
                return Fail("invalid UTF-8");
            }
            code = (code << 6) | (Peek() & 0x3F);
        }
        return CodePoint(code, start);
    }

    bool String()
    {
        ++i_;
        for (;;) {
            const int c = Peek();
            // Tested before the control characters, since -1 is below 0x20 too.
            if (c == -1)
                return Fail("an unterminated string");
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return Fail("a control character in a string");
            if (c >= 0x80) {
                if (!Utf8())
                    return false;
                continue;
            }
            if (c != '\\') {
                ++i_;
                continue;
            }
            // Remembers the backslash, where every escape error is reported. If the text ends
            // right after it, i_ runs one past the end until BadEscape puts it back.
            const size_t escape = i_++;
            const int e = Peek();
            ++i_;
            if (e == 'u') {
                if (!Unicode(escape))
                    return false;
            } else if (e == -1 ||
                       std::string("\"\\/bfnrt").find(static_cast<char>(e)) == std::string::npos) {
                return BadEscape(escape);
            }
        }
    }

    // Not a copy: the text must outlive the Checker.
    const std::string &t_;
    const int max_depth_;
    size_t i_ = 0;
    // Containers now open; lowered only when one closes properly, as a failure ends the whole
    // check.
    int depth_ = 0;
    std::string reason_;
};

} // namespace

bool CheckJsonText(const std::string &text, int max_depth, std::string &reason)
{
    return Checker(text, max_depth).Check(reason);
}

} // namespace TAVO
