// Bounded formatted output. One table-driven walk serves the narrow and the
// wide engine; integers, characters and strings are formatted here, floating
// point by the C library on a rebuilt single directive.
#include "native/libagentutil/include/agentutil.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <type_traits>

namespace {

// Formats text into a destination of fixed size, for narrow and wide characters alike. Each format
// character is mapped to a class, and the class and current state select the next state; the
// states gather flags, width, precision and size into one Directive until a type character ends
// it. The conversion then reads its argument and describes the text, which a common step pads and
// writes, except that floating point writes its own output. A running result turns negative on
// failure, which stops the walk, and a separate mark tells cut output from an error. The
// caller-facing functions turn these outcomes into a reset or kept text.
enum State : unsigned char { NORMAL, PERCENT, FLAG, WIDTH, DOT, PRECISION, SIZE, TYPE, INVALID };
// The numeric order matters: a class picks the row of kTransition and a State picks the column.
// For "%-08.3f" the walk goes PERCENT, FLAG, FLAG, WIDTH, DOT, PRECISION, TYPE.
enum CharClass : unsigned char { C_OTHER, C_PERCENT, C_DOT, C_STAR, C_ZERO, C_DIGIT, C_FLAG, C_SIZE, C_TYPE };

// Next state by [class][current state]; the invalid state ends the call, so
// its column is never read.
constexpr State kTransition[9][9] = {
    /* other   */ {NORMAL, INVALID, INVALID, INVALID, INVALID, INVALID, INVALID, NORMAL, INVALID},
    /* percent */ {PERCENT, NORMAL, INVALID, INVALID, INVALID, INVALID, INVALID, PERCENT, INVALID},
    /* dot     */ {NORMAL, DOT, DOT, DOT, INVALID, INVALID, INVALID, NORMAL, INVALID},
    /* star    */ {NORMAL, WIDTH, WIDTH, INVALID, PRECISION, INVALID, INVALID, NORMAL, INVALID},
    /* zero    */ {NORMAL, FLAG, FLAG, WIDTH, PRECISION, PRECISION, INVALID, NORMAL, INVALID},
    /* digit   */ {NORMAL, WIDTH, WIDTH, WIDTH, PRECISION, PRECISION, INVALID, NORMAL, INVALID},
    /* flag    */ {NORMAL, FLAG, FLAG, FLAG, INVALID, INVALID, INVALID, NORMAL, INVALID},
    /* size    */ {NORMAL, SIZE, SIZE, SIZE, SIZE, SIZE, SIZE, NORMAL, INVALID},
    /* type    */ {NORMAL, TYPE, TYPE, TYPE, TYPE, TYPE, TYPE, NORMAL, INVALID},
};

// Filled at compile time from C_OTHER upwards. '0' has a class of its own because it is a flag
// after '%' or another flag, but a digit once a width or precision has begun.
struct ClassTable {
    CharClass entries[256];
    constexpr ClassTable() : entries() {
        for (auto& e : entries) e = C_OTHER;
        entries[static_cast<unsigned char>('%')] = C_PERCENT;
        entries[static_cast<unsigned char>('.')] = C_DOT;
        entries[static_cast<unsigned char>('*')] = C_STAR;
        entries[static_cast<unsigned char>('0')] = C_ZERO;
        for (int c = '1'; c <= '9'; ++c) entries[c] = C_DIGIT;
        for (const char* c = " #+-"; *c != 0; ++c) entries[static_cast<unsigned char>(*c)] = C_FLAG;
        for (const char* c = "ILNZhjlqtwz"; *c != 0; ++c) entries[static_cast<unsigned char>(*c)] = C_SIZE;
        for (const char* c = "CEFGSXcdefgiopsux"; *c != 0; ++c) entries[static_cast<unsigned char>(*c)] = C_TYPE;
    }
};
constexpr ClassTable kClasses;

// The unsigned conversion keeps a negative char from becoming a negative index: '\xff' looks up
// entry 255. Wide characters above 0x7E count as plain text, so masking to 8 bits cannot turn one
// into a directive letter.
template <typename Ch>
inline CharClass classOf(Ch c) {
    const auto u = static_cast<std::make_unsigned_t<Ch>>(c);
    if (sizeof(Ch) > 1 && u > 0x7E) return C_OTHER;
    return kClasses.entries[u & 0xFF];
}

constexpr int kNumberBufferSize = 512;
// Must not exceed kNumberBufferSize, since convertInteger writes leading zeros into number_ up to
// this precision.
constexpr int kMaxPrecision = 512;
constexpr int kArgBound = 214748360;   // width or precision from an argument
// A value that passes this bound can take one more digit without int overflow: 21474836 * 10 + 9
// is 214748369.
constexpr int kDigitBound = 21474836;  // before one more typed digit

// The lower bits record what the format asked for; F_SIGNED, F_NEGATIVE, F_FORCE_OCTAL and
// F_POINTER are set during the integer conversion.
enum Flag : uint32_t {
    F_SPACE = 1U << 0,
    F_ALTERNATE = 1U << 1,
    F_SIGN = 1U << 2,
    F_LEFT = 1U << 3,
    F_ZEROPAD = 1U << 4,
    F_SHORT = 1U << 5,
    F_CHAR = 1U << 6,
    F_LONG = 1U << 7,
    F_LONGLONG = 1U << 8,
    F_LONGDOUBLE = 1U << 9,
    F_SIZET = 1U << 10,
    F_INTMAX = 1U << 11,
    F_PTRDIFF = 1U << 12,
    F_WIDE = 1U << 13,
    F_I64 = 1U << 14,
    F_SIGNED = 1U << 15,
    F_NEGATIVE = 1U << 16,
    F_FORCE_OCTAL = 1U << 17,
    F_POINTER = 1U << 18,
};

// Any of these makes an integer conversion read a 64-bit argument. F_LONGDOUBLE is among them
// because "L" and "q" also apply to integers.
constexpr uint32_t kInt64Flags = F_I64 | F_LONGLONG | F_LONGDOUBLE | F_POINTER;

// Index 16, past the sixteen digits, holds the letter of the "0x" or "0X" prefix.
const char kLowerDigits[] = "0123456789abcdefx";
const char kUpperDigits[] = "0123456789ABCDEFX";

// Everything known about one directive; it is replaced by a fresh one at each '%', so nothing
// carries over. The text pointer owns nothing: it refers to the engine's buffers, a literal or the
// caller's argument, and has to stay valid until emit has run.
struct Directive {
    uint32_t flags = 0;
    int width = 0;
    // -1 means no precision was given, which differs from 0: an integer zero prints "0" without a
    // precision and nothing with "%.0d".
    int precision = -1;
    // Set by '*', after which further width digits are accepted but ignored: "%*5d" with the
    // argument 12 keeps width 12. precisionFromArg does the same for the precision.
    bool widthFromArg = false;
    bool precisionFromArg = false;
    char prefix[2] = {0, 0};
    int prefixLength = 0;
    const void* text = nullptr;
    int textLength = 0;
    bool textIsWide = false;
    const char* digits = kLowerDigits;
    // Set by convertFloat, which writes its own output, so that run does not call emit as well.
    bool outputDone = false;
};

// Serves one call: run walks the format once, after which cursor and overflowed describe the end.
// The count includes the terminator's place, yet the engine may fill that place with a character;
// terminate recognises this and puts the terminator there.
template <typename Out>
class Engine {
public:
    Engine(Out* dest, int count) : cursor_(dest), count_(count) {}

    int run(const Out* format, va_list args);
    // Needed because a negative result alone does not tell output that ran out of room from a
    // conversion error.
    bool overflowed() const { return overflow_; }
    Out* cursor() const { return cursor_; }

private:
    // One output character; false once nothing more fits.
    bool put(Out c) {
        // The room is taken before the write, so a count of 0 refuses the character and leaves the
        // cursor alone.
        if (--count_ < 0) {
            overflow_ = true;
            result_ = -1;
            return false;
        }
        *cursor_++ = c;
        ++result_;
        return true;
    }
    // The test of result_ guards more than speed: a put after fail() with room left would raise
    // result_ from -1 to 0 and hide the failure. The other output loops test it for the same
    // reason.
    void putRepeated(Out c, int n) {
        for (; n > 0 && result_ >= 0; --n) put(c);
    }
    // Leaves overflow_ unset, which makes terminate report -1 and empty the destination instead of
    // keeping a cut text.
    void fail() { result_ = -1; }

    void putNarrowText(const char* text, int length);
    void putWideText(const wchar_t* text, int length);
    void emit(const Directive& d);

    void convertInteger(Directive& d, Out conversion, va_list& args);
    void convertCharacter(Directive& d, bool wide, va_list& args);
    void convertString(Directive& d, bool wide, va_list& args);
    void convertFloat(Directive& d, Out conversion, va_list& args);

    Out* cursor_;
    int count_;
    int result_ = 0;
    bool overflow_ = false;
    // Work area for integer digits, built from the end backwards, and for short floating-point
    // results.
    char number_[kNumberBufferSize];
    // Holds a converted character so that Directive::text can point at it until emit has written
    // it.
    char ownChar_ = 0;
    wchar_t ownWideChar_ = 0;
};

template <typename Out>
void Engine<Out>::putNarrowText(const char* text, int length) {
    if constexpr (sizeof(Out) == 1) {
        // The block copy is taken just when the whole text fits. Otherwise the loop below writes
        // the part that fits and lets put mark the overflow.
        if (length <= count_ && length > 11) {
            std::memcpy(cursor_, text, static_cast<size_t>(length));
            cursor_ += length;
            count_ -= length;
            result_ += length;
            return;
        }
        for (int i = 0; i < length && result_ >= 0; ++i) put(text[i]);
    } else {
        // Narrow text reaches the wide output one multibyte character at a time.
        const int mbMax = static_cast<int>(MB_CUR_MAX);
        int i = 0;
        while (i < length && result_ >= 0) {
            wchar_t wc = 0;
            // A fresh state for each character, so no partial sequence carries over from the one
            // before.
            mbstate_t state{};
            const int take = (length - i) < mbMax ? (length - i) : mbMax;
            const size_t used = std::mbrtowc(&wc, text + i, static_cast<size_t>(take), &state);
            // -1 is an invalid sequence and -2 an incomplete one. Either fails the call, also when
            // a precision ends the text inside a multibyte character.
            if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
                fail();
                return;
            }
            // mbrtowc returns 0 for a null character, which still occupies one byte; without the
            // step of 1 the loop would not advance.
            i += used == 0 ? 1 : static_cast<int>(used);
            put(wc);
        }
    }
}

template <typename Out>
void Engine<Out>::putWideText(const wchar_t* text, int length) {
    if constexpr (sizeof(Out) == 1) {
        for (int i = 0; i < length && result_ >= 0; ++i) {
            // MB_LEN_MAX is the compile-time limit for any locale, so one converted character fits
            // whatever the current locale is.
            char bytes[MB_LEN_MAX];
            mbstate_t state{};
            const size_t n = std::wcrtomb(bytes, text[i], &state);
            if (n == static_cast<size_t>(-1)) {
                fail();
                return;
            }
            for (size_t b = 0; b < n && result_ >= 0; ++b) put(bytes[b]);
        }
    } else {
        if (length <= count_ && length > 11) {
            std::wmemcpy(cursor_, text, static_cast<size_t>(length));
            cursor_ += length;
            count_ -= length;
            result_ += length;
            return;
        }
        for (int i = 0; i < length && result_ >= 0; ++i) put(text[i]);
    }
}

// Writes in the order spaces, prefix, zeros, text, trailing spaces. Zeros go after the prefix:
// "%06d" with -42 has padding 6 - 2 - 1 = 3 and gives "-00042", while "%6d" gives "   -42". The
// left flag overrides zero padding.
template <typename Out>
void Engine<Out>::emit(const Directive& d) {
    const int padding = d.width - d.textLength - d.prefixLength;
    const bool left = (d.flags & F_LEFT) != 0;
    const bool zeroPad = (d.flags & F_ZEROPAD) != 0;
    if (!left && !zeroPad && padding > 0) putRepeated(' ', padding);
    for (int i = 0; i < d.prefixLength && result_ >= 0; ++i) put(static_cast<unsigned char>(d.prefix[i]));
    if (zeroPad && !left && padding > 0) putRepeated('0', padding);
    if (result_ < 0) return;
    if (d.textIsWide) {
        putWideText(static_cast<const wchar_t*>(d.text), d.textLength);
    } else {
        putNarrowText(static_cast<const char*>(d.text), d.textLength);
    }
    if (left && result_ >= 0 && padding > 0) putRepeated(' ', padding);
}

// Reads the argument at the width the modifiers ask for, reduces it to a magnitude plus sign, and
// builds the digits backwards at the end of number_. Sign and "0x" go to the prefix instead of the
// digits, so that emit can place zeros between them.
template <typename Out>
void Engine<Out>::convertInteger(Directive& d, Out conversion, va_list& args) {
    const bool isSigned = conversion == 'd' || conversion == 'i';
    switch (conversion) {
        case 'o':
            d.digits = kLowerDigits;
            if (d.flags & F_ALTERNATE) d.flags |= F_FORCE_OCTAL;
            break;
        case 'X':
            d.digits = kUpperDigits;
            break;
        case 'p':
            d.flags |= F_POINTER;
            // Replaces any precision in the format. With 0, a null pointer produces no digits,
            // which the end of this method detects.
            d.precision = 0;
            break;
        default:
            d.digits = kLowerDigits;
            break;
    }
    const int radix = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X' || conversion == 'p') ? 16 : 10;

    uint64_t value;
    // Copied after the switch above so that the F_POINTER set for 'p' takes part in choosing the
    // argument size.
    const uint32_t f = d.flags;
    if (f & kInt64Flags) {
        value = isSigned ? static_cast<uint64_t>(va_arg(args, long long)) : va_arg(args, unsigned long long);
    } else if (f & F_LONG) {
        value = isSigned ? static_cast<uint64_t>(va_arg(args, long)) : va_arg(args, unsigned long);
    } else if (f & F_CHAR) {
        // Variadic calls promote char and short to int, so an int is read and then narrowed: 200
        // under "%hhd" becomes -56, under "%hhu" it stays 200.
        const int raw = va_arg(args, int);
        value = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(raw)))
                         : static_cast<unsigned char>(raw);
    } else if (f & F_SHORT) {
        const int raw = va_arg(args, int);
        value = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<short>(raw)))
                         : static_cast<unsigned short>(raw);
    } else if (f & (F_PTRDIFF | F_SIZET | F_INTMAX)) {
        value = isSigned ? static_cast<uint64_t>(va_arg(args, long long)) : va_arg(args, unsigned long long);
    } else {
        value = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(va_arg(args, int))) : va_arg(args, unsigned int);
    }
    if (isSigned) {
        d.flags |= F_SIGNED;
        if (static_cast<int64_t>(value) < 0) {
            d.flags |= F_NEGATIVE;
            // Unsigned negation also works for the most negative value, whose magnitude
            // 9223372036854775808 does not fit a signed 64-bit integer.
            value = 0 - value;
        }
    }
    const bool is64 = (f & (kInt64Flags | F_LONG | F_SIZET | F_INTMAX | F_PTRDIFF)) != 0 || conversion == 'p';
    // Comes after the sign has been removed. Masked earlier, a sign-extended -5 would read as
    // 4294967291 and lose its minus.
    if (!is64) value &= 0xFFFFFFFFULL;

    char* end = number_ + kNumberBufferSize;
    char* p = end;
    // Zero yields neither digits nor a "0x" prefix here; a precision of 1 or more supplies its
    // zeros below.
    if (value != 0) {
        if (radix == 16) {
            if (d.flags & (F_ALTERNATE | F_POINTER)) {
                d.prefix[0] = '0';
                d.prefix[1] = d.digits[16];
                d.prefixLength = 2;
            }
        }
        while (value != 0) {
            *--p = d.digits[value % static_cast<unsigned>(radix)];
            value /= static_cast<unsigned>(radix);
        }
    }
    // No precision means at least one digit. A given precision cancels the zero flag: "%08.3d"
    // with 5 gives five spaces and "005". 'p' is exempt because its precision was set in this
    // method and not by the format.
    if (d.precision < 0) {
        d.precision = 1;
    } else {
        if (conversion != 'p') d.flags &= ~F_ZEROPAD;
        if (d.precision > kMaxPrecision) d.precision = kMaxPrecision;
    }
    while (end - p < d.precision) *--p = '0';
    // "#" with octal adds a leading zero unless the digits already start with one: 8 gives "010",
    // 0 stays "0". The last test keeps the write inside number_.
    if ((d.flags & F_FORCE_OCTAL) && (p == end || *p != '0') && p > number_) *--p = '0';
    // Signs apply to d and i; a minus comes first, then '+' wins over a space.
    if (isSigned) {
        if (d.flags & F_NEGATIVE) {
            d.prefix[0] = '-';
            d.prefixLength = 1;
        } else if (d.flags & F_SIGN) {
            d.prefix[0] = '+';
            d.prefixLength = 1;
        } else if (d.flags & F_SPACE) {
            d.prefix[0] = ' ';
            d.prefixLength = 1;
        }
    }
    d.text = p;
    d.textLength = static_cast<int>(end - p);
    // No digits for 'p' means a null pointer. Zero padding is cleared so that the word is padded
    // with spaces.
    if (conversion == 'p' && p == end) {
        d.text = "(nil)";
        d.textLength = 5;
        d.prefixLength = 0;
        d.flags &= ~F_ZEROPAD;
    }
    d.textIsWide = false;
}

// The length is fixed at 1, so a null character is written and counted like any other.
template <typename Out>
void Engine<Out>::convertCharacter(Directive& d, bool wide, va_list& args) {
    d.flags &= ~F_ZEROPAD;
    const int raw = va_arg(args, int);
    if (wide) {
        ownWideChar_ = static_cast<wchar_t>(raw);
        d.text = &ownWideChar_;
        d.textIsWide = true;
    } else {
        ownChar_ = static_cast<char>(raw);
        d.text = &ownChar_;
        d.textIsWide = false;
    }
    d.textLength = 1;
}

// The text is not copied; the directive points at the caller's string, or at "(null)" for a null
// argument, which a precision shortens too: "%.3s" gives "(nu".
template <typename Out>
void Engine<Out>::convertString(Directive& d, bool wide, va_list& args) {
    d.flags &= ~F_ZEROPAD;
    const void* arg = va_arg(args, const void*);
    if (wide) {
        const wchar_t* s = arg ? static_cast<const wchar_t*>(arg) : L"(null)";
        size_t n;
        if (d.precision >= 0) {
            // Looks at no more than precision characters, so a string with a precision needs no
            // terminator within that length. The narrow branch follows the same rule.
            n = wcsnlen(s, static_cast<size_t>(d.precision));
        } else {
            // Searching one past the limit tells a string of exactly the maximum length from a
            // longer one, which is printed as empty.
            n = wcsnlen(s, BOUND_WMAX_LEN + 1);
            if (n > BOUND_WMAX_LEN) n = 0;
        }
        d.text = s;
        d.textLength = static_cast<int>(n);
        d.textIsWide = true;
    } else {
        const char* s = arg ? static_cast<const char*>(arg) : "(null)";
        size_t n;
        if (d.precision >= 0) {
            n = strnlen(s, static_cast<size_t>(d.precision));
        } else {
            n = strnlen(s, BOUND_MAX_LEN + 1);
            if (n > BOUND_MAX_LEN) n = 0;
        }
        d.text = s;
        d.textLength = static_cast<int>(n);
        d.textIsWide = false;
    }
}

// The C library formats the value of a rebuilt directive that holds only the
// flags, the resolved width and precision and, for a long double, "L": so the
// library always reads exactly the type taken here, whatever other modifiers
// the directive carried.
template <typename Out>
void Engine<Out>::convertFloat(Directive& d, Out conversion, va_list& args) {
    // Set by "L" or "q". Other sizes do not change the type, so "%lf" reads a double.
    const bool isLong = (d.flags & F_LONGDOUBLE) != 0;
    long double longValue = 0;
    double value = 0;
    if (isLong) {
        longValue = va_arg(args, long double);
    } else {
        value = va_arg(args, double);
    }
    d.outputDone = true;
    if (d.precision < 0) d.precision = 6;
    // Each limit plus the allowance added below comes to 214748362, so the size stays well within
    // int.
    if (d.precision > (isLong ? 214743388 : 214748011)) {
        fail();
        return;
    }
    // A double without a precision needs 6 + 351 = 357 bytes and fits number_, unless a larger
    // width raises the size beyond 512.
    size_t bufferSize = static_cast<size_t>(d.precision) + (isLong ? 4974 : 351);
    if (static_cast<size_t>(d.width) > bufferSize) bufferSize = static_cast<size_t>(d.width) + 2;
    // What cannot reach the destination need not be formatted: room for one
    // character more than fits shows the cut.
    const size_t mbMax = sizeof(Out) == 1 ? 1 : MB_CUR_MAX;
    // With room for 10 narrow characters this gives 12 bytes: 11 characters and a terminator. A
    // longer text still delivers 11, one too many, so put marks the overflow.
    const size_t useful = (static_cast<size_t>(count_ < 0 ? 0 : count_) + 1) * mbMax + 1;
    if (useful < bufferSize) bufferSize = useful;

    char* buffer = number_;
    char* heap = nullptr;
    if (bufferSize > static_cast<size_t>(kNumberBufferSize)) {
        heap = static_cast<char*>(std::malloc(bufferSize));
        if (heap == nullptr) {
            fail();
            return;
        }
        buffer = heap;
    }
    // The longest directive, with all five flags and "L", takes 11 characters and a terminator.
    char format[16];
    int n = 0;
    format[n++] = '%';
    if (d.flags & F_LEFT) format[n++] = '-';
    if (d.flags & F_SIGN) format[n++] = '+';
    if (d.flags & F_SPACE) format[n++] = ' ';
    if (d.flags & F_ALTERNATE) format[n++] = '#';
    if (d.flags & F_ZEROPAD) format[n++] = '0';
    format[n++] = '*';
    format[n++] = '.';
    format[n++] = '*';
    if (isLong) format[n++] = 'L';
    format[n++] = static_cast<char>(conversion);
    format[n] = '\0';

    const int written = isLong ? std::snprintf(buffer, bufferSize, format, d.width, d.precision, longValue)
                               : std::snprintf(buffer, bufferSize, format, d.width, d.precision, value);
    if (written < 0) {
        fail();
    } else {
        // snprintf returns the full length even when it had to cut, so the length is limited to
        // what the buffer really holds.
        const int length = static_cast<size_t>(written) < bufferSize ? written : static_cast<int>(bufferSize - 1);
        putNarrowText(buffer, length);
        // A cut formatting always holds more than the room left, so the
        // overflow above has already been marked.
    }
    // heap is null when number_ was used, and free accepts that.
    std::free(heap);
}

// Returns the characters written or -1. The loop reads one character at a time, apart from the
// size modifiers, which look ahead and skip the letters they consume.
template <typename Out>
int Engine<Out>::run(const Out* format, va_list argsIn) {
    va_list args;
    // A local copy can be passed by reference to the converters, so that each continues where the
    // last stopped. Where va_list is an array type the parameter itself is a pointer and would not
    // bind to va_list&.
    va_copy(args, argsIn);
    State state = NORMAL;
    Directive d;
    for (const Out* p = format; *p != 0 && result_ >= 0; ++p) {
        const Out c = *p;
        // Kept to tell the first digit of a width from the following ones.
        const State previous = state;
        state = kTransition[classOf(c)][state];
        switch (state) {
            case NORMAL:
                // Also reached by the second '%' of "%%", which prints a single percent sign.
                put(c);
                break;
            case PERCENT:
                d = Directive();
                break;
            case FLAG:
                switch (c) {
                    case ' ': d.flags |= F_SPACE; break;
                    case '#': d.flags |= F_ALTERNATE; break;
                    case '+': d.flags |= F_SIGN; break;
                    case '-': d.flags |= F_LEFT; break;
                    case '0': d.flags |= F_ZEROPAD; break;
                    default: break;
                }
                break;
            case WIDTH:
                if (c == '*') {
                    // Held in a long long so that negating the smallest int cannot overflow; its
                    // magnitude then fails the bound. An argument of -8 means left-aligned with
                    // width 8.
                    long long w = va_arg(args, int);
                    d.widthFromArg = true;
                    if (w < 0) {
                        d.flags |= F_LEFT;
                        w = -w;
                    }
                    if (w > kArgBound) {
                        fail();
                        break;
                    }
                    d.width = static_cast<int>(w);
                } else if (d.widthFromArg) {
                    if (d.width > kArgBound) fail();
                } else if (previous == WIDTH) {
                    if (d.width > kDigitBound) {
                        fail();
                        break;
                    }
                    d.width = d.width * 10 + (c - '0');
                } else {
                    d.width = c - '0';
                }
                break;
            case DOT:
                // A dot with no digits counts as precision 0, and typed digits build on this 0.
                d.precision = 0;
                break;
            case PRECISION:
                if (c == '*') {
                    const int v = va_arg(args, int);
                    d.precisionFromArg = true;
                    if (v > kArgBound) {
                        fail();
                        break;
                    }
                    // A negative argument counts as no precision at all, so the conversion's
                    // default applies.
                    d.precision = v < 0 ? -1 : v;
                } else if (d.precisionFromArg) {
                    if (d.precision > kArgBound) fail();
                } else {
                    if (d.precision > kDigitBound) {
                        fail();
                        break;
                    }
                    d.precision = d.precision * 10 + (c - '0');
                }
                break;
            case SIZE:
                switch (c) {
                    case 'h':
                        // Looking ahead stays inside the format, as the current character is not
                        // the terminator. The second letter is skipped here so that "hh" is not
                        // taken as two separate "h".
                        if (p[1] == 'h') {
                            d.flags |= F_CHAR;
                            ++p;
                        } else {
                            d.flags |= F_SHORT;
                        }
                        break;
                    case 'l':
                        if (p[1] == 'l') {
                            d.flags |= F_LONGLONG;
                            ++p;
                        } else {
                            d.flags |= F_LONG;
                        }
                        break;
                    case 'L':
                    case 'q':
                        // Both bits are set because the type is not known yet: integers then read
                        // a long long, floating point a long double.
                        d.flags |= F_LONGDOUBLE | F_LONGLONG;
                        break;
                    case 'z':
                    case 'Z':
                        d.flags |= F_SIZET;
                        break;
                    case 'j': d.flags |= F_INTMAX; break;
                    case 't': d.flags |= F_PTRDIFF; break;
                    case 'w': d.flags |= F_WIDE; break;
                    case 'I':
                        // The tests run left to right, so p[2] is read just when p[1] matched and
                        // is therefore not the terminator. "I32" withdraws an earlier "I64".
                        if (p[1] == '6' && p[2] == '4') {
                            d.flags |= F_I64;
                            p += 2;
                        } else if (p[1] == '3' && p[2] == '2') {
                            d.flags &= ~F_I64;
                            p += 2;
                        } else if (p[1] == 'd' || p[1] == 'i' || p[1] == 'o' || p[1] == 'u' || p[1] == 'x' ||
                                   p[1] == 'X') {
                            d.flags |= F_I64;
                        } else {
                            // Not a size after all: the "I" stands as text and
                            // the directive is dropped.
                            put('I');
                            // Back in NORMAL, the following characters are text as well: "%Iz"
                            // prints "Iz".
                            state = NORMAL;
                        }
                        break;
                    default: break;  // N
                }
                break;
            case TYPE: {
                d.outputDone = false;
                const bool narrowEngine = sizeof(Out) == 1;
                switch (c) {
                    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'p':
                        convertInteger(d, c, args);
                        break;
                    case 'c': {
                        // In the narrow engine 'c' is narrow unless "l" or "w" is given; in the
                        // wide engine it is wide unless "h" is given. 'C' below swaps the two
                        // rules.
                        const bool wide = narrowEngine ? (d.flags & (F_LONG | F_WIDE)) != 0 : (d.flags & F_SHORT) == 0;
                        convertCharacter(d, wide, args);
                        break;
                    }
                    case 'C': {
                        const bool wide = narrowEngine ? (d.flags & F_SHORT) == 0 : (d.flags & (F_LONG | F_WIDE)) != 0;
                        convertCharacter(d, wide, args);
                        break;
                    }
                    case 's': {
                        // Unlike 'c', a plain 's' means a narrow string in the wide engine too,
                        // and "l" selects a wide one. In the wide engine 'S' follows the same
                        // rule.
                        const bool wide = narrowEngine ? (d.flags & (F_LONG | F_WIDE)) != 0 : (d.flags & F_LONG) != 0;
                        convertString(d, wide, args);
                        break;
                    }
                    case 'S': {
                        const bool wide = narrowEngine ? (d.flags & F_SHORT) == 0 : (d.flags & F_LONG) != 0;
                        convertString(d, wide, args);
                        break;
                    }
                    default:  // e E f F g G
                        convertFloat(d, c, args);
                        break;
                }
                if (!d.outputDone && result_ >= 0) emit(d);
                break;
            }
            case INVALID:
            default:
                fail();
                break;
        }
    }
    va_end(args);
    // A format that ends inside a directive, such as "abc%5", is an error even though "abc" has
    // been written; terminate then empties the destination.
    if (result_ >= 0 && state != NORMAL && state != TYPE) return -1;
    return result_;
}

// Runs the engine and places the terminator. With size 4, "abc" returns 3; "abcd" fills all four
// places, so the last is overwritten, leaving "abc" and the result -2. "abcde" overflows in put
// and ends the same way.
template <typename Out>
int terminate(Out* dest, size_t size, const Out* format, va_list args) {
    if (size == 0) return -1;
    Engine<Out> engine(dest, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    const int r = engine.run(format, args);
    if (r >= 0) {
        if (static_cast<size_t>(r) < size) {
            *engine.cursor() = 0;
            return r;
        }
        dest[size - 1] = 0;
        return -2;
    }
    // Without the overflow mark the failure was an error, so the partial text is dropped.
    if (!engine.overflowed()) {
        dest[0] = 0;
        return -1;
    }
    dest[size - 1] = 0;
    return -2;
}

// Shared checks of the caller-facing functions: false when the call is over.
template <typename Out>
bool acceptable(Out* dest, size_t destMax, const Out* format, size_t maxLen, int* result) {
    const bool sizeValid = destMax != 0 && destMax <= maxLen;
    if (format == nullptr || dest == nullptr) {
        // A missing format still empties the destination, but just when the size is valid, since a
        // size of 0 leaves no room for the terminator.
        if (dest != nullptr && sizeValid) dest[0] = 0;
        *result = -1;
        return false;
    }
    if (!sizeValid) {
        *result = -1;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Passes on -1 and -2 unchanged, which lets the functions below treat an error and a cut
// differently. It does not check the pointers; those functions do so through acceptable first.
int BoundVsnprintfImpl(char* string, size_t count, const char* format, va_list argList) {
    return terminate(string, count, format, argList);
}

int BoundVswprintfImpl(wchar_t* string, size_t count, const wchar_t* format, va_list argList) {
    return terminate(string, count, format, argList);
}

// Treats cut output as a failure: the text is emptied and the result is -1, so a non-negative
// result means the whole text is there.
int vsprintf_s(char* strDest, size_t destMax, const char* format, va_list argList) {
    int result;
    if (!acceptable(strDest, destMax, format, BOUND_MAX_LEN, &result)) return result;
    const int r = BoundVsnprintfImpl(strDest, destMax, format, argList);
    if (r < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return r;
}

// Like the other variadic forms, opens the argument list, hands it to the va_list version and
// closes it in the same function, as va_start requires.
int sprintf_s(char* strDest, size_t destMax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vsprintf_s(strDest, destMax, format, args);
    va_end(args);
    return r;
}

// The outcome of a cut depends on which limit applied. With destMax 10 and count 3, "hello" leaves
// "hel" and returns -1; with destMax 4 and count 9 the destination was too small, so it is emptied
// and the result is -1.
int vsnprintf_s(char* strDest, size_t destMax, size_t count, const char* format, va_list argList) {
    int result;
    if (!acceptable(strDest, destMax, format, BOUND_MAX_LEN, &result)) return result;
    if (count > BOUND_MAX_LEN - 1) {
        strDest[0] = '\0';
        return -1;
    }
    if (count < destMax) {
        // One more than count makes room for the terminator; count < destMax keeps this within the
        // destination.
        const int r = BoundVsnprintfImpl(strDest, count + 1, format, argList);
        if (r == -2) return -1;  // the text stays, cut to count characters
        if (r < 0) {
            strDest[0] = '\0';
            return -1;
        }
        return r;
    }
    const int r = BoundVsnprintfImpl(strDest, destMax, format, argList);
    if (r < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return r;
}

int snprintf_s(char* strDest, size_t destMax, size_t count, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vsnprintf_s(strDest, destMax, count, format, args);
    va_end(args);
    return r;
}

// A cut counts as success here and returns the length kept: destMax 4 with "hello" leaves "hel"
// and returns 3. An error still empties the text and returns -1.
int vsnprintf_truncated_s(char* strDest, size_t destMax, const char* format, va_list argList) {
    int result;
    if (!acceptable(strDest, destMax, format, BOUND_MAX_LEN, &result)) return result;
    const int r = BoundVsnprintfImpl(strDest, destMax, format, argList);
    if (r == -2) return static_cast<int>(destMax - 1);
    if (r < 0) {
        strDest[0] = '\0';
        return -1;
    }
    return r;
}

int snprintf_truncated_s(char* strDest, size_t destMax, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vsnprintf_truncated_s(strDest, destMax, format, args);
    va_end(args);
    return r;
}

// destMax counts wide characters, not bytes, and is held to the smaller BOUND_WMAX_LEN. Cut output
// is emptied, as in vsprintf_s.
int vswprintf_s(wchar_t* strDest, size_t destMax, const wchar_t* format, va_list argList) {
    int result;
    if (!acceptable(strDest, destMax, format, BOUND_WMAX_LEN, &result)) return result;
    const int r = BoundVswprintfImpl(strDest, destMax, format, argList);
    if (r < 0) {
        strDest[0] = L'\0';
        return -1;
    }
    return r;
}

int swprintf_s(wchar_t* strDest, size_t destMax, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vswprintf_s(strDest, destMax, format, args);
    va_end(args);
    return r;
}

}  // extern "C"
