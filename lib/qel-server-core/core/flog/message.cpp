// The two message kinds of the logger: printf-style templates and lists of values.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <limits>
#include <string>

#include "lib/qel-server-core/core/flog/flog.h"

namespace core::flog {

namespace {

// The shortest text that reads back as the same double, in fixed notation for decimal exponents
// from -4 to 5 and in exponent notation (at least two exponent digits) otherwise, as "%v" shows a
// real number in the message texts this logger was written for.
void appendFloat(std::string& out, double v) {
    // NaN is the only value that differs from itself.
    if (v != v) {
        out += "NaN";
        return;
    }
    if (v == std::numeric_limits<double>::infinity()) {
        out += "+Inf";
        return;
    }
    if (v == -std::numeric_limits<double>::infinity()) {
        out += "-Inf";
        return;
    }
    // Large enough for both forms: the shortest scientific text of a double has at most 24
    // characters, and fixed notation is used for small exponents only.
    char buf[64];
    auto sci = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view text(buf, static_cast<size_t>(sci.ptr - buf));
    int exp = 0;
    const size_t e = text.find('e');
    // from_chars accepts a minus but no plus, so a plus is stepped over: "1e+06" is read from "06"
    // and "1e-05" from "-05".
    std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
    // The exponent of the shortest text decides: 123456 has 5 and stays "123456", 1234567 has 6
    // and becomes "1.234567e+06", 0.0001 has -4 and stays fixed.
    if (exp < -4 || exp >= 6) {
        out += text;
        return;
    }
    // Overwrites buf, so text, which points into it, must not be used from here on.
    auto fixed = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    out.append(buf, fixed.ptr);
}

void appendDefault(std::string& out, const Arg& a) {
    switch (a.K) {
        case Arg::Kind::Text:
            out += a.Text;
            break;
        case Arg::Kind::Other:
            out += a.Owned;
            break;
        case Arg::Kind::Int:
            out += std::to_string(a.Int);
            break;
        case Arg::Kind::Uint:
            out += std::to_string(a.Uint);
            break;
        case Arg::Kind::Bool:
            out += a.Bool ? "true" : "false";
            break;
        case Arg::Kind::Float:
            appendFloat(out, a.Float);
            break;
    }
}

// These names appear in the notes that SprintfArgs leaves for a bad template, such as
// "%!z(int=5)".
std::string_view kindName(const Arg& a) {
    switch (a.K) {
        case Arg::Kind::Text:
            return "string";
        case Arg::Kind::Int:
            return "int";
        case Arg::Kind::Uint:
            return "uint";
        case Arg::Kind::Float:
            return "float64";
        case Arg::Kind::Bool:
            return "bool";
        case Arg::Kind::Other:
            return "error";
    }
    return "?";
}

bool isNumber(const Arg& a) {
    return a.K == Arg::Kind::Int || a.K == Arg::Kind::Uint || a.K == Arg::Kind::Float;
}

// For numeric kinds only; convert checks isNumber first. Integers beyond 2^53 may lose their
// lowest digits.
double asDouble(const Arg& a) {
    switch (a.K) {
        case Arg::Kind::Int:
            return static_cast<double>(a.Int);
        case Arg::Kind::Uint:
            return static_cast<double>(a.Uint);
        default:
            return a.Float;
    }
}

// One conversion's flags, width and precision ("%-8.3f").
struct Directive {
    bool Minus = false;
    bool Plus = false;
    bool Zero = false;
    bool Space = false;
    // -1 stands for not given in both numbers. A bare dot, as in "%.f", means precision 0.
    int Width = -1;
    int Prec = -1;
    char Verb = 0;
};

// Reads the conversion that starts after a '%' at format[i]; leaves i on the verb. Returns false
// when the template ends before a verb.
bool parseDirective(std::string_view format, size_t& i, Directive& s) {
    // Flags may come in any order and repeat; '#' is accepted without effect. A leading 0 is
    // always taken as a flag, so "%08d" gives Zero and width 8.
    for (; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '-') {
            s.Minus = true;
        } else if (c == '+') {
            s.Plus = true;
        } else if (c == '0') {
            s.Zero = true;
        } else if (c == ' ') {
            s.Space = true;
        } else if (c != '#') {
            break;
        }
    }
    auto number = [&](int& into) {
        int n = 0;
        bool any = false;
        // The bound keeps n from overflowing: it grows only from 99999 or less, so it ends at
        // 999999 at most. Digits after that are left unread.
        while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 100000) {
            n = n * 10 + (format[i] - '0');
            ++i;
            any = true;
        }
        // Without digits the target keeps its value: -1 for the width, 0 for a precision whose dot
        // was seen.
        if (any) {
            into = n;
        }
    };
    number(s.Width);
    if (i < format.size() && format[i] == '.') {
        ++i;
        s.Prec = 0;
        number(s.Prec);
    }
    if (i >= format.size()) {
        return false;
    }
    s.Verb = format[i];
    return true;
}

// The text of one value under a verb, before padding.
std::string convert(const Directive& s, const Arg& a) {
    std::string out;
    switch (s.Verb) {
        case 'f':
        case 'F':
        case 'e':
        case 'g': {
            // Leaves the switch, so a value that is no number prints as its default text.
            if (!isNumber(a)) {
                break;
            }
            // Without a precision %g takes the shortest form; with one it goes through snprintf
            // like the others.
            if (s.Verb == 'g' && s.Prec < 0) {
                appendFloat(out, asDouble(a));
                return out;
            }
            // Builds a format such as "%.*f", with the precision passed as an argument and 6 when
            // none was given.
            const char conv[] = {'%', '.', '*', s.Verb == 'F' ? 'f' : s.Verb, '\0'};
            char buf[512];
            const int n =
                std::snprintf(buf, sizeof(buf), conv, s.Prec >= 0 ? s.Prec : 6, asDouble(a));
            // n is the length of the full text even when it was cut, so the copy is limited to the
            // 511 characters buf can hold.
            if (n > 0) {
                out.assign(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
            }
            return out;
        }
        case 'x':
        case 'X':
            if (a.K == Arg::Kind::Int || a.K == Arg::Kind::Uint) {
                char buf[32];
                const bool neg = a.K == Arg::Kind::Int && a.Int < 0;
                // Negating in unsigned arithmetic also works for the smallest integer, whose
                // positive value does not fit the signed type. -255 gives 255 and prints as "-ff".
                const uint64_t mag = a.K == Arg::Kind::Uint ? a.Uint
                                     : neg                  ? 0 - static_cast<uint64_t>(a.Int)
                                                            : static_cast<uint64_t>(a.Int);
                // Leaves one byte free in front for the sign.
                char* digits = buf + 1;
                auto r = std::to_chars(digits, buf + sizeof(buf), mag, 16);
                // The sign goes into the same buffer, so the text is built with one copy.
                char* first = digits;
                if (neg) {
                    *--first = '-';
                }
                out.assign(first, r.ptr);
                if (s.Verb == 'X') {
                    for (char& c : out) {
                        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                    }
                }
                return out;
            }
            break;
        case 'q':
            // Only puts quotes around the default text; characters inside it are not escaped.
            out.push_back('"');
            appendDefault(out, a);
            out.push_back('"');
            return out;
        // These verbs accept every kind, so %d with a text prints that text.
        case 's':
        case 'v':
        case 'd':
        case 't':
            break;
        default:
            // An unknown verb stays visible in the output: %z with the integer 5 gives
            // "%!z(int=5)".
            out = "%!";
            out += s.Verb;
            out += '(';
            out += kindName(a);
            out += '=';
            appendDefault(out, a);
            out += ')';
            return out;
    }
    appendDefault(out, a);
    // The precision of %s counts bytes: "%.3s" with "abcdef" gives "abc".
    if (s.Verb == 's' && s.Prec >= 0 && static_cast<size_t>(s.Prec) < out.size()) {
        out.resize(static_cast<size_t>(s.Prec));
    }
    return out;
}

void appendPadded(std::string& out, const Directive& s, const Arg& a, std::string text) {
    // Only numbers get a sign, and %v never does. Plus wins over space, so "%+d" and "%+ d" both
    // turn 5 into "+5".
    if ((s.Plus || s.Space) && isNumber(a) && s.Verb != 'v' && !text.empty() && text[0] != '-') {
        text.insert(text.begin(), s.Plus ? '+' : ' ');
    }
    const size_t width = s.Width > 0 ? static_cast<size_t>(s.Width) : 0;
    if (text.size() >= width) {
        out += text;
        return;
    }
    const size_t pad = width - text.size();
    // Minus is tested first, so it wins over zero padding.
    if (s.Minus) {
        out += text;
        out.append(pad, ' ');
    } else if (s.Zero && isNumber(a)) {
        // Zeros go between sign and digits: "%06d" with -42 has a pad of 3 and gives "-00042".
        // Padding in front would give "000-42".
        const size_t sign = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
        text.insert(sign, pad, '0');
        out += text;
    } else {
        out.append(pad, ' ');
        out += text;
    }
}

}  // namespace

// Mistakes in a template never fail the call; they show up as notes in the text, so the log line
// is still written.
std::string SprintfArgs(std::string_view format, std::span<const Arg> args) {
    std::string out;
    // A guess of 16 bytes for each value; the string grows when that is too little.
    out.reserve(format.size() + 16 * args.size());
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        ++i;
        if (i < format.size() && format[i] == '%') {
            out += '%';
            continue;
        }
        Directive s;
        // On success i rests on the verb and the loop's own step moves past it. A template that
        // ends in "%" or "%5" stops here, and values not yet used are still listed below.
        if (!parseDirective(format, i, s)) {
            out += "%!(NOVERB)";
            break;
        }
        // "%d %d" with the single value 1 gives "1 %!d(MISSING)".
        if (next >= args.size()) {
            out += "%!";
            out += s.Verb;
            out += "(MISSING)";
            continue;
        }
        const Arg& a = args[next++];
        appendPadded(out, s, a, convert(s, a));
    }
    // Values that no verb used are listed rather than dropped: "%d" with 1 and 2 gives "1%!(EXTRA
    // int=2)".
    if (next < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = next; k < args.size(); ++k) {
            if (k > next) {
                out += ", ";
            }
            out += kindName(args[k]);
            out += '=';
            appendDefault(out, args[k]);
        }
        out += ')';
    }
    return out;
}

std::string SprintArgs(std::span<const Arg> args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        // A space goes only between two neighbours that are both not Text, so 1, 2, "a", 3 gives
        // "1 2a3". Texts must bring their own spaces.
        if (i > 0 && args[i].K != Arg::Kind::Text && args[i - 1].K != Arg::Kind::Text) {
            out += ' ';
        }
        appendDefault(out, args[i]);
    }
    return out;
}

}  // namespace core::flog
