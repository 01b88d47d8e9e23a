// Bounded formatted input. Every character, string and scan-set destination
// comes with its size; integers saturate at the 64-bit limits before they are
// stored at the destination's width; number texts are wiped after use.
#include "native/libagentutil/include/agentutil.h"

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <type_traits>

namespace {

// Lies outside the range of real characters: the narrow engine widens bytes as unsigned, so a 0xFF
// byte arrives as 255 and isn't taken for the end.
constexpr long long kEnd = -1;
constexpr int kBlockBytes = 1024;
// Tested before each multiplication by ten, so a width can pass the bound by one digit at most:
// 21474836 followed by 9 gives 214748369, which still fits easily.
constexpr int64_t kWidthBound = 21474836;
// Counted in characters and including the terminator, so 349 characters of a number fit before the
// heap is needed.
constexpr size_t kNumberRoom = 350;
// A limit in bytes, not characters, so the wide engine reaches it with fewer digits.
constexpr size_t kNumberBlockLimit = 214748360;

// Signed, so that the comparisons and subtractions on the byte counts of the stream stay signed
// too.
template <typename Ch>
constexpr int64_t unitBytes() {
    return static_cast<int64_t>(sizeof(Ch));
}

// One input stream, read one character at a time.
template <typename Ch>
class Reader {
public:
    // Keeps the pointer and works directly on the caller's struct, which must outlive the reader.
    explicit Reader(BoundInputStream* stream) : s_(stream) {}

    // An end of input isn't counted as a character, but it is remembered in last_. run() looks at
    // that at the very end to choose its return value.
    long long read() {
        ++charsRead_;
        long long c = fetch();
        if (c == kEnd) --charsRead_;
        last_ = c;
        return c;
    }

    // Giving back the end marker does nothing, so callers may return whatever read() gave them.
    // Only one character may be given back at a time: a refill overwrites the earlier bytes of the
    // block, and ungetc promises no more than one. last_ keeps its value, so an end that was seen
    // stays seen.
    void unread(long long c) {
        if (c == kEnd) return;
        --charsRead_;
        // Memory and loaded blocks just step back. consumed has to follow for a file, because
        // finish() computes the final file position from it.
        if ((s_->kind & BOUND_INPUT_STRING) || ((s_->kind & BOUND_INPUT_FILE) && (s_->kind & BOUND_INPUT_LOADED))) {
            s_->position -= unitBytes<Ch>();
            s_->remaining += unitBytes<Ch>();
            if ((s_->kind & BOUND_INPUT_FILE) && s_->consumed != 0) s_->consumed -= unitBytes<Ch>();
            return;
        }
        if constexpr (sizeof(Ch) == 1) {
            ungetc(static_cast<int>(c), s_->file);
        } else {
            ungetwc(static_cast<wint_t>(c), s_->file);
        }
    }

    long long last() const { return last_; }
    int64_t charsRead() const { return charsRead_; }

    // Hands back what was read ahead from a file and releases the block.
    void finish() {
        if ((s_->kind & BOUND_INPUT_FILE) && (s_->kind & BOUND_INPUT_LOADED)) {
            // With everything used and the file at its end, the position is already right, and
            // fseek would clear the end-of-file indicator that the caller may want to test.
            if (!(s_->remaining == 0 && feof(s_->file))) {
                // The block read usually went further than the conversions did. With start 100, a
                // full block loaded and 7 bytes consumed, the file ends up at 107, where the
                // caller's next read continues.
                fseek(s_->file, static_cast<long>(s_->start), SEEK_SET);
                fseek(s_->file, static_cast<long>(s_->consumed), SEEK_CUR);
            }
        }
        // The buffer is null for strings and direct streams, which free() accepts.
        std::free(s_->buffer);
        s_->buffer = nullptr;
        s_->kind &= ~BOUND_INPUT_LOADED;
    }

private:
    long long takeFromMemory() {
        // A trailing fragment shorter than one character counts as the end for a string. For a
        // file, fetch() tries a refill first.
        if (s_->remaining < unitBytes<Ch>()) return kEnd;
        Ch c;
        // Copied rather than dereferenced, since position is a byte pointer with no promise of
        // alignment for a wide character.
        std::memcpy(&c, s_->position, sizeof c);
        s_->position += unitBytes<Ch>();
        s_->remaining -= unitBytes<Ch>();
        if constexpr (sizeof(Ch) == 1) {
            return static_cast<unsigned char>(c);
        } else {
            const auto u = static_cast<uint32_t>(c);
            // A stored unit equal to WEOF is reported as the end, which matches what fetchDirect()
            // does with fgetwc.
            return u == static_cast<uint32_t>(WEOF) ? kEnd : static_cast<long long>(u);
        }
    }

    long long fetch() {
        if (s_->kind & BOUND_INPUT_STRING) return takeFromMemory();
        if (s_->kind & BOUND_INPUT_FILE) {
            // refill() may have changed the kind of the stream, so a failure has two meanings: if
            // the file flag is gone, reading goes on character by character, otherwise the input
            // is over.
            if (s_->remaining < unitBytes<Ch>() && !refill()) {
                if (!(s_->kind & BOUND_INPUT_FILE)) return fetchDirect();
                return kEnd;
            }
            const long long c = takeFromMemory();
            // Counts the bytes handed out, not the bytes loaded, so that finish() can put the file
            // back behind the last character used.
            if (c != kEnd) s_->consumed += unitBytes<Ch>();
            return c;
        }
        return fetchDirect();
    }

    long long fetchDirect() {
        if constexpr (sizeof(Ch) == 1) {
            const int c = fgetc(s_->file);
            return c == EOF ? kEnd : c;
        } else {
            const wint_t c = fgetwc(s_->file);
            return c == WEOF ? kEnd : static_cast<long long>(static_cast<uint32_t>(c));
        }
    }

    // Loads the next block of the file; false at its end. A file whose
    // position cannot be read turns into a direct reader.
    bool refill() {
        // Room for a kept partial character or byte-order mark, one block and
        // a terminator of one character.
        constexpr size_t room = 3 + kBlockBytes + sizeof(Ch);
        // First call for this stream: the buffer doubles as the sign that start has been recorded
        // and the byte-order mark looked for.
        if (s_->buffer == nullptr) {
            const long at = ftell(s_->file);
            // Happens for input that cannot seek, such as a pipe. Nothing has been read yet, so
            // switching to direct reading loses no data.
            if (at < 0) {
                s_->kind = (s_->kind & ~BOUND_INPUT_FILE) | BOUND_INPUT_STDIN;
                return false;
            }
            s_->start = at;
            s_->buffer = static_cast<char*>(std::malloc(room));
            // The file flag stays set, so fetch() reports the end of input when memory runs out.
            if (s_->buffer == nullptr) return false;
            s_->position = s_->buffer;
            s_->remaining = 0;
            // A byte-order mark is only looked for when reading starts at offset 0. A scan that
            // begins in the middle of a file treats the same bytes as data.
            if (at == 0) {
                constexpr size_t markLength = sizeof(Ch) == 1 ? 3 : 2;
                const size_t n = fread(s_->buffer, 1, markLength, s_->file);
                const auto* b = reinterpret_cast<const unsigned char*>(s_->buffer);
                const bool mark = n == markLength && (sizeof(Ch) == 1 ? (b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
                                                                     : ((b[0] == 0xFF && b[1] == 0xFE) ||
                                                                        (b[0] == 0xFE && b[1] == 0xFF)));
                // A mark is dropped from the data but counted as consumed, so finish() seeks past
                // it. Bytes that are no mark stay at the start of the buffer and the block is read
                // in behind them.
                if (mark) {
                    s_->consumed += static_cast<int64_t>(markLength);
                } else {
                    s_->remaining = static_cast<int64_t>(n);
                }
            }
        } else {
            // The bytes of an incomplete character move to the start.
            const int64_t left = s_->remaining;
            // fetch() calls only when less than one character is left, so at most sizeof(Ch) - 1
            // bytes move and the block still fits behind them. The regions may overlap, hence
            // memmove.
            if (left > 0) std::memmove(s_->buffer, s_->position, static_cast<size_t>(left));
            s_->remaining = left;
        }
        const size_t n = fread(s_->buffer + s_->remaining, 1, kBlockBytes, s_->file);
        s_->remaining += static_cast<int64_t>(n);
        std::memset(s_->buffer + s_->remaining, 0, sizeof(Ch));
        // Set even if the block came back empty, because the file may have been read from and
        // finish() then has to restore its position.
        s_->kind |= BOUND_INPUT_LOADED;
        s_->position = s_->buffer;
        // Judged by what the buffer holds, not by this fread: a three-byte narrow file is used up
        // by the mark test, reads 0 bytes here and still has three characters to deliver.
        return s_->remaining >= unitBytes<Ch>();
    }

    BoundInputStream* s_;
    int64_t charsRead_ = 0;
    long long last_ = 0;
};

// The held-back character of a conversion: read once, then taken or given back.
template <typename Ch>
struct Lookahead {
    Reader<Ch>& in;
    long long c;
    bool pending;
    long long peek() {
        if (!pending) {
            c = in.read();
            pending = true;
        }
        return c;
    }
    void take() { pending = false; }
    void release() {
        if (pending) in.unread(c);
        pending = false;
    }
};

// The text of a floating-point number, on the stack until it outgrows it.
template <typename Ch>
class NumberText {
public:
    // The stack array is wiped even when the text has moved to the heap, as it held the beginning
    // of it.
    ~NumberText() {
        memset_s(stack_, sizeof stack_, 0, sizeof stack_);
        dropHeap();
    }
    // Resets the length only. A heap block is kept for the next number, and the old characters
    // stay until they are overwritten, so text() is meaningful only after a new append().
    void clear() { length_ = 0; }
    bool append(Ch c) {
        // Keeps a place for the terminator: at length 348 the character goes to index 348 and the
        // zero to 349, and the next append has to grow.
        if (length_ + 1 >= capacity_ && !grow()) return false;
        data_[length_++] = c;
        data_[length_] = 0;
        return true;
    }
    const Ch* text() const { return data_; }
    size_t length() const { return length_; }

private:
    // On failure the current text and block stay untouched. Capacities run 350, 701, 1403 and so
    // on.
    bool grow() {
        const size_t capacity = capacity_ * 2 + 1;
        const size_t bytes = capacity * sizeof(Ch);
        if (bytes > kNumberBlockLimit) return false;
        Ch* block = static_cast<Ch*>(std::malloc(bytes));
        if (block == nullptr) return false;
        if (memcpy_s(block, bytes, data_, (length_ + 1) * sizeof(Ch)) != BOUND_EOK) {
            std::free(block);
            return false;
        }
        // Both wipes use the old capacity, so capacity_ may only change after dropHeap().
        memset_s(data_, capacity_ * sizeof(Ch), 0, capacity_ * sizeof(Ch));
        dropHeap();
        heap_ = block;
        data_ = block;
        capacity_ = capacity;
        return true;
    }
    void dropHeap() {
        if (heap_ != nullptr) {
            memset_s(heap_, capacity_ * sizeof(Ch), 0, capacity_ * sizeof(Ch));
            std::free(heap_);
            heap_ = nullptr;
        }
    }
    Ch stack_[kNumberRoom] = {};
    Ch* heap_ = nullptr;
    Ch* data_ = stack_;
    size_t capacity_ = kNumberRoom;
    size_t length_ = 0;
};

// Unset means that no modifier has decided yet, which leaves the choice to the letter of the
// conversion.
enum class TextWidth { Unset, Narrow, Wide };

// One parsed directive. sizeClass picks the stored size: for integers below 0 is one byte, 0 two,
// 1 four, 2 and 3 eight; for floating point up to 1 is float, 2 double, 3 long double. is64 forces
// eight bytes for integers whatever the class. width counts down as input is taken.
struct Spec {
    bool suppress = false;
    bool widthGiven = false;
    int64_t width = 0;
    int sizeClass = 1;
    bool is64 = false;
    TextWidth textWidth = TextWidth::Unset;
    long long conversion = 0;  // as written
    long long folded = 0;
    // Without a width there is no limit. Check this before taking a character; useWidth() itself
    // doesn't stop at zero.
    bool widthLeft() const { return !widthGiven || width > 0; }
    void useWidth() {
        if (widthGiven) --width;
    }
};

template <typename Ch>
bool isFormatDigit(Ch c) {
    // Taken as unsigned first, because isdigit is undefined for negative values and for those
    // beyond a byte.
    const auto u = static_cast<std::make_unsigned_t<Ch>>(c);
    return u < 256 && std::isdigit(static_cast<int>(u));
}

// Reads the directive after "%" up to its conversion character; false on a
// width beyond the bound. f is left at the conversion character.
template <typename Ch>
bool decodeDirective(const Ch*& f, Spec& spec) {
    // Modifiers may come in any order and are gathered until a character is none of them. For
    // "%*5ld" the loop sets suppress, width 5, then size class 2 with 64 bits, and stops at "d".
    for (;;) {
        const Ch ch = *f;
        if (isFormatDigit(ch)) {
            spec.widthGiven = true;
            if (spec.width > kWidthBound) return false;
            spec.width = spec.width * 10 + (ch - '0');
            ++f;
            continue;
        }
        switch (ch) {
            case '*': spec.suppress = true; ++f; continue;
            // Skipped like a modifier, so neither letter ever reaches run() as a conversion.
            case 'F':
            case 'N': ++f; continue;
            case 'h':
                // Counts down once per "h": "%hd" gives 0 and two bytes, "%hhd" gives -1 and one
                // byte.
                --spec.sizeClass;
                spec.textWidth = TextWidth::Narrow;
                ++f;
                continue;
            case 'l':
                // A single "l" also selects wide text and double, while "ll" leaves the text width
                // alone.
                if (f[1] == 'l') {
                    spec.sizeClass = 3;
                    spec.is64 = true;
                    f += 2;
                } else {
                    spec.sizeClass = 2;
                    spec.is64 = true;
                    spec.textWidth = TextWidth::Wide;
                    ++f;
                }
                continue;
            case 'L': case 'j': case 'q': case 't': case 'z':
                spec.sizeClass = 3;
                spec.is64 = true;
                ++f;
                continue;
            case 'w': spec.textWidth = TextWidth::Wide; ++f; continue;
            case 'I':
                // The second character is looked at only if the first matched, so a format that
                // ends here is never read past its terminator.
                if (f[1] == '6' && f[2] == '4') {
                    spec.is64 = true;
                    f += 3;
                    continue;
                }
                if (f[1] == '3' && f[2] == '2') {
                    f += 3;
                    continue;
                }
                if (f[1] == 'd' || f[1] == 'i' || f[1] == 'o' || f[1] == 'u' || f[1] == 'x' || f[1] == 'X') {
                    spec.is64 = true;
                    ++f;
                    continue;
                }
                // No size after all: the "I" itself converts, as a 64-bit %i.
                spec.is64 = true;
                break;
            default: break;
        }
        spec.conversion = static_cast<long long>(static_cast<std::make_unsigned_t<Ch>>(ch));
        // Setting this bit folds capitals to small letters, and it also turns "[" (0x5B) into "{"
        // (0x7B). That is why scan sets appear as '{' in the rest of the code, and why conversion
        // keeps the original character.
        spec.folded = spec.conversion | 0x20;
        // A plain %s or %c fills char and %S or %C fills wchar_t, in the narrow and the wide
        // engine alike.
        if (spec.textWidth == TextWidth::Unset) {
            spec.textWidth = (ch == 'C' || ch == 'S') ? TextWidth::Wide : TextWidth::Narrow;
        }
        return true;
    }
}

// Scan-set membership: 256 bits for the narrow engine, 65536 bits (heap)
// for the wide one.
template <typename Ch>
class ScanSet {
public:
    ~ScanSet() { std::free(wideMap_); }
    bool prepare() {
        if constexpr (sizeof(Ch) == 1) {
            std::memset(narrowMap_, 0, sizeof narrowMap_);
            return true;
        } else {
            if (wideMap_ == nullptr) wideMap_ = static_cast<unsigned char*>(std::malloc(8192));
            if (wideMap_ == nullptr) return false;
            std::memset(wideMap_, 0, 8192);
            return true;
        }
    }
    void add(uint32_t c) {
        // Keeps the index inside the map. 'A' is 0x41, which lands in byte 8, bit 1.
        c &= sizeof(Ch) == 1 ? 0xFFU : 0xFFFFU;
        map()[c >> 3] |= static_cast<unsigned char>(1U << (c & 7));
    }
    bool has(long long c) const {
        // Out of range means not a member. Negation is not applied here, so the caller has to
        // check the range before inverting the answer.
        if (c < 0 || c > (sizeof(Ch) == 1 ? 0xFF : 0xFFFF)) return false;
        const auto u = static_cast<uint32_t>(c);
        return (constMap()[u >> 3] & (1U << (u & 7))) != 0;
    }
    bool negate = false;

private:
    unsigned char* map() { return sizeof(Ch) == 1 ? narrowMap_ : wideMap_; }
    const unsigned char* constMap() const { return sizeof(Ch) == 1 ? narrowMap_ : wideMap_; }
    unsigned char narrowMap_[32] = {};
    unsigned char* wideMap_ = nullptr;
};

// Done lets run() go on to the next directive. End stops the scan and keeps the count reached so
// far. Error stops it too and makes run() return -2, unless the input has ended.
enum class Outcome { Done, End, Error };

template <typename Ch>
class Engine {
public:
    Engine(BoundInputStream* stream, va_list& args) : in_(stream), args_(args) {}
    int run(const Ch* format);

private:
    static bool formatSpace(Ch c) {
        if constexpr (sizeof(Ch) == 1) {
            return std::isspace(static_cast<unsigned char>(c)) != 0;
        } else {
            return std::iswspace(static_cast<wint_t>(c)) != 0;
        }
    }
    static bool inputSpace(long long c) {
        // The loops that skip white space rely on this to stop at the end of input.
        if (c == kEnd) return false;
        if constexpr (sizeof(Ch) == 1) {
            return std::isspace(static_cast<int>(c)) != 0;
        } else {
            return std::iswspace(static_cast<wint_t>(c)) != 0;
        }
    }
    // The ctype functions accept only byte values, so a wide character such as U+0661 is refused
    // before the test and doesn't count as a digit.
    static bool byteClass(long long c, int (*test)(int)) { return c >= 0 && c < 256 && test(static_cast<int>(c)) != 0; }

    // first is the character run() has already read. f is passed by reference because a scan set
    // moves it to its closing bracket.
    Outcome text(Spec& spec, long long first, const Ch*& f);
    Outcome integer(Spec& spec, long long first);
    Outcome floating(Spec& spec, long long first);
    bool parseSet(const Ch*& f);
    static void makeEmpty(void* dest, bool wide) {
        if (wide) {
            std::memset(dest, 0, sizeof(wchar_t));
        } else {
            *static_cast<char*>(dest) = '\0';
        }
    }

    Reader<Ch> in_;
    va_list& args_;
    ScanSet<Ch> set_;
    NumberText<Ch> number_;
};

template <typename Ch>
bool Engine<Ch>::parseSet(const Ch*& f) {
    // f stands at "[": read the members up to the closing "]".
    const Ch* p = f + 1;
    set_.negate = false;
    if (*p == '^') {
        set_.negate = true;
        ++p;
    }
    long long previous = -1;
    // A "]" in first place is a member and doesn't close the set, so "[]a]" holds "]" and "a".
    if (*p == ']') {
        set_.add(']');
        previous = ']';
        ++p;
    }
    for (;;) {
        const Ch ch = *p;
        // The format ended inside the set. f is left unmoved and text() ends the scan.
        if (ch == 0) return false;
        if (ch == ']') break;
        const auto u = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Ch>>(ch));
        // A "-" forms a range only between two members; at the start or right before "]" it stands
        // for itself. In "a-f" the "a" is already added, and the step of two skips the "-" and the
        // "f".
        if (ch == '-' && previous >= 0 && p[1] != ']' && p[1] != 0) {
            const auto high = static_cast<uint32_t>(static_cast<std::make_unsigned_t<Ch>>(p[1]));
            const auto low = static_cast<uint32_t>(previous);
            if (low <= high) {
                for (uint32_t c = low; c <= high && c <= 0xFFFFU; ++c) set_.add(c);
                if (high > 0xFFFFU) set_.add(high);
            } else {
                // A range written backwards isn't swapped: "z-a" adds just "-", "z" and "a".
                set_.add('-');
                set_.add(low);
                set_.add(high);
            }
            previous = -1;  // a "-" right after a range is a plain member
            p += 2;
            continue;
        }
        set_.add(u);
        previous = u;
        ++p;
    }
    f = p;  // at the closing "]"
    return true;
}

template <typename Ch>
Outcome Engine<Ch>::text(Spec& spec, long long first, const Ch*& f) {
    // Given back so that the loop below applies the width, space and set tests to the first
    // character as to the others.
    in_.unread(first);
    // A bare %c takes exactly one character.
    if (spec.folded == 'c' && !spec.widthGiven) {
        spec.widthGiven = true;
        spec.width = 1;
    }
    const bool wideDest = spec.textWidth == TextWidth::Wide;
    void* dest = nullptr;
    uint64_t room = 0;
    if (!spec.suppress) {
        dest = va_arg(args_, void*);
        if (dest == nullptr) return Outcome::Error;
        // The size follows its pointer in the argument list and counts destination characters, not
        // bytes. Reading it as unsigned means callers must pass a 32-bit value, not a size_t.
        const unsigned size = va_arg(args_, unsigned);
        if (size == 0 || size > (wideDest ? BOUND_WMAX_LEN : BOUND_MAX_LEN)) return Outcome::End;
        // Strings and sets keep one place for the terminator. %c writes none and may fill the
        // whole destination.
        room = spec.folded == 'c' ? size : size - 1;
    }
    if (spec.folded == '{') {
        // A literal "%{" folds to the same value as "%[", and only the unfolded character tells
        // them apart.
        if (spec.conversion == '{') return Outcome::End;
        if (!set_.prepare()) return Outcome::End;
        // Parsed for suppressed sets as well, since f must reach the closing bracket for run() to
        // continue behind it.
        if (!parseSet(f)) {
            if (!spec.suppress) makeEmpty(dest, wideDest);
            return Outcome::End;
        }
    }
    auto* narrowOut = static_cast<char*>(dest);
    auto* wideOut = static_cast<wchar_t*>(dest);
    bool taken = false;
    while (spec.widthLeft()) {
        long long c = in_.read();
        if (c == kEnd) break;
        // The space that ends the word goes back to the stream for the next directive. These six
        // characters are the test in both engines, whatever the locale says.
        if (spec.folded == 's' && ((c >= 9 && c <= 13) || c == 32)) {
            in_.unread(c);
            break;
        }
        if (spec.folded == '{') {
            // A wide character beyond the map is never taken, negated or not.
            const bool member = c <= (sizeof(Ch) == 1 ? 0xFF : 0xFFFF) && set_.has(c) != set_.negate;
            if (!member) {
                in_.unread(c);
                break;
            }
        }
        spec.useWidth();
        if (spec.suppress) {
            taken = true;
            continue;
        }
        if constexpr (sizeof(Ch) == 1) {
            // Text that doesn't fit is not truncated: with size 4 and the input "abcd", three
            // characters are stored, the fourth finds no room, and the destination is emptied and
            // the scan ends.
            if (room == 0) {
                makeEmpty(dest, wideDest);
                return Outcome::End;
            }
            if (!wideDest) {
                *narrowOut++ = static_cast<char>(c);
            } else {
                // A multibyte character: further bytes until it converts.
                wchar_t wc = L'?';
                if (c < 0x80) {
                    wc = static_cast<wchar_t>(c);
                } else {
                    char bytes[8];
                    size_t n = 0;
                    bytes[n++] = static_cast<char>(c);
                    // Keeps n within the eight bytes of the array while allowing the longest
                    // character of the current locale, up to six bytes.
                    const size_t limit = MB_CUR_MAX < 6 ? MB_CUR_MAX : 6;
                    for (;;) {
                        // A fresh state each time, because every try converts all the bytes from
                        // the first one again. In a UTF-8 locale 0xC3 alone is incomplete, and
                        // with 0xA9 added it gives U+00E9.
                        mbstate_t state{};
                        wchar_t converted;
                        const size_t r = std::mbrtowc(&converted, bytes, n, &state);
                        if (r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2)) {
                            wc = converted;
                            break;
                        }
                        // If no length converts, the result stays "?". The extra bytes are read
                        // from the stream but use up no width.
                        if (n >= limit) break;
                        const long long next = in_.read();
                        if (next == kEnd) break;
                        bytes[n++] = static_cast<char>(next);
                    }
                }
                *wideOut++ = wc;
            }
            --room;
        } else {
            if (wideDest) {
                if (room == 0) {
                    makeEmpty(dest, true);
                    return Outcome::End;
                }
                *wideOut++ = static_cast<wchar_t>(c);
                --room;
            } else {
                char bytes[MB_LEN_MAX > 17 ? MB_LEN_MAX : 17];
                mbstate_t state{};
                const size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(c), &state);
                // A failed conversion returns the largest size_t and so fails this test. The
                // character is then left out of the output but has still used its width.
                if (n != 0 && n <= 17) {
                    // A multibyte character is stored whole or not at all, so the text never ends
                    // in half of one.
                    if (n > room) {
                        makeEmpty(dest, false);
                        return Outcome::End;
                    }
                    std::memcpy(narrowOut, bytes, n);
                    narrowOut += n;
                    room -= n;
                }
            }
        }
        taken = true;
    }
    // No character matched, so nothing has been written and the destination keeps its old content.
    if (!taken) return Outcome::End;
    // There is always a place for the terminator, as room started at size - 1.
    if (!spec.suppress && spec.folded != 'c') {
        if (wideDest) {
            *wideOut = 0;
        } else {
            *narrowOut = '\0';
        }
    }
    return Outcome::Done;
}

template <typename Ch>
Outcome Engine<Ch>::integer(Spec& spec, long long first) {
    // Pointers are hexadecimal and eight bytes wide, whatever size modifier was written.
    if (spec.folded == 'p') {
        spec.is64 = true;
        spec.sizeClass = 1;
    }
    int radix = spec.folded == 'o' ? 8 : (spec.folded == 'x' || spec.folded == 'p') ? 16 : 10;
    Lookahead<Ch> look{in_, first, true};
    bool negative = false;
    // The width is at least 1 here, because run() stops at a width of 0. The sign counts against
    // it.
    if (look.peek() == '-' || look.peek() == '+') {
        negative = look.peek() == '-';
        look.take();
        spec.useWidth();
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    bool digits = false;
    bool storeZero = false;
    // A leading "0" may be a prefix or the number itself. "%i" reads "0x1F" as 31 and "017" as
    // octal 15.
    if ((spec.folded == 'i' || spec.folded == 'x') && look.peek() == '0') {
        if (spec.widthLeft()) {
            look.take();
            spec.useWidth();
            if (!spec.widthLeft()) {
                // The width ended with the "0", so the value is zero. It has been taken, nothing
                // is pending, and no release() is needed.
                storeZero = true;
            } else {
                const long long next = look.peek();
                if (next == 'x' || next == 'X') {
                    // digits stays false after the "0x", so a prefix with no hexadecimal digit
                    // behind it isn't accepted as a number.
                    radix = 16;
                    look.take();
                    spec.useWidth();
                } else {
                    if (spec.folded == 'i') radix = 8;
                    digits = true;
                }
            }
        }
    }
    if (!storeZero) {
        while (spec.widthLeft()) {
            const long long c = look.peek();
            int value;
            if (radix == 16) {
                if (!byteClass(c, std::isxdigit)) break;
                // Folds capitals first: "F" becomes "f", and 'f' - 'a' + 10 is 15.
                value = c <= '9' ? static_cast<int>(c - '0') : static_cast<int>((c | 0x20) - 'a' + 10);
            } else if (radix == 8) {
                if (c < '0' || c > '7') break;
                value = static_cast<int>(c - '0');
            } else {
                if (!byteClass(c, std::isdigit)) break;
                value = static_cast<int>(c - '0');
            }
            look.take();
            spec.useWidth();
            digits = true;
            if (radix == 10) {
                // 2^64 - 1 is 18446744073709551615, so at a tenth of it only a last digit up to 5
                // still fits. After an overflow the loop goes on, to consume the remaining digits,
                // but magnitude is no longer used.
                if (magnitude > 1844674407370955161ULL || (magnitude == 1844674407370955161ULL && value > 5)) {
                    overflow = true;
                }
                magnitude = magnitude * 10 + static_cast<uint64_t>(value);
            } else if (radix == 16) {
                // Four bits are about to be shifted out at the top, so any set bit among them is
                // an overflow.
                if (magnitude >> 60) overflow = true;
                magnitude = (magnitude << 4) | static_cast<uint64_t>(value);
            } else {
                if (magnitude >> 61) overflow = true;
                magnitude = (magnitude << 3) | static_cast<uint64_t>(value);
            }
        }
        // The first character that isn't part of the number goes back to the stream.
        look.release();
        if (!digits) return Outcome::End;
    }

    const bool isSigned = spec.folded == 'd' || spec.folded == 'i';
    constexpr uint64_t kHalf = 1ULL << 63;
    uint64_t v;
    if (spec.is64) {
        if (isSigned) {
            if (!negative) {
                v = (magnitude >= kHalf || overflow) ? static_cast<uint64_t>(INT64_MAX) : magnitude;
            } else {
                // kHalf is the bit pattern of INT64_MIN. Otherwise the subtraction from zero gives
                // the two's complement, so 5 becomes -5.
                v = (magnitude > kHalf || overflow) ? kHalf : 0 - magnitude;
            }
        } else {
            // A minus sign on an unsigned conversion wraps: "-1" gives the largest value.
            v = overflow ? UINT64_MAX : (negative ? 0 - magnitude : magnitude);
        }
    } else if (isSigned) {
        if (!negative) {
            // Only the low bits are stored for narrower types. Beyond the 64-bit limit that makes
            // -1 for positive input and 0 for negative, while 4294967297 under %d simply loses its
            // high part and stores 1.
            v = (magnitude >= kHalf || overflow) ? UINT64_MAX : magnitude;
        } else {
            v = (magnitude > kHalf || overflow) ? 0 : 0 - magnitude;
        }
    } else if (!negative) {
        v = overflow ? UINT64_MAX : magnitude;
    } else if (spec.sizeClass == 1) {
        // Wraps within 32 bits: "-1" under %u gives 0xFFFFFFFF, and so does every magnitude above
        // 2^32.
        v = (magnitude > (1ULL << 32) || overflow) ? 0xFFFFFFFFULL : ((1ULL << 32) - magnitude) & 0xFFFFFFFFULL;
    } else {
        v = overflow ? UINT64_MAX : 0 - magnitude;
    }
    if (storeZero) v = 0;
    // Suppressed conversions have to leave before the argument is fetched, or all later
    // destinations would shift by one.
    if (spec.suppress) return Outcome::Done;
    void* dest = va_arg(args_, void*);
    if (dest == nullptr) return Outcome::Error;
    // The copies below need no alignment of the destination. The caller must supply as many bytes
    // as the modifiers say.
    if (spec.is64 || spec.sizeClass >= 2) {
        const uint64_t w = v;
        std::memcpy(dest, &w, 8);
    } else if (spec.sizeClass == 1) {
        const auto w = static_cast<uint32_t>(v);
        std::memcpy(dest, &w, 4);
    } else if (spec.sizeClass == 0) {
        const auto w = static_cast<uint16_t>(v);
        std::memcpy(dest, &w, 2);
    } else {
        const auto w = static_cast<uint8_t>(v);
        std::memcpy(dest, &w, 1);
    }
    return Outcome::Done;
}

// Collects the characters that look like a number within the width, then lets strtod or strtold
// convert the text. The two lambdas share the lookahead and the flags, and a failed append stops
// the collecting.
template <typename Ch>
Outcome Engine<Ch>::floating(Spec& spec, long long first) {
    Lookahead<Ch> look{in_, first, true};
    number_.clear();
    bool digits = false;
    bool grown = true;
    auto sign = [&] {
        if (!spec.widthLeft()) return;
        const long long c = look.peek();
        if (c == '-') {
            // A "-" goes into the text, a "+" is only consumed. The same lambda serves the
            // exponent, so "1e+5" is collected as "1e5".
            grown = grown && number_.append('-');
            look.take();
            spec.useWidth();
        } else if (c == '+') {
            look.take();
            spec.useWidth();
        }
    };
    auto digitRun = [&] {
        while (grown && spec.widthLeft() && byteClass(look.peek(), std::isdigit)) {
            grown = number_.append(static_cast<Ch>(look.peek()));
            look.take();
            spec.useWidth();
            digits = true;
        }
    };
    sign();
    digitRun();
    if (grown && spec.widthLeft() && look.peek() == '.') {
        grown = number_.append('.');
        look.take();
        spec.useWidth();
        digitRun();
    }
    // An exponent needs digits before it, but none after it: for "1.5e" the "e" is consumed and
    // strtod still delivers 1.5.
    if (grown && digits && spec.widthLeft() && (look.peek() == 'e' || look.peek() == 'E')) {
        grown = number_.append('e');
        look.take();
        spec.useWidth();
        sign();
        digitRun();
    }
    look.release();
    if (!grown || !digits) return Outcome::End;
    if (spec.suppress) return Outcome::Done;
    void* dest = va_arg(args_, void*);
    if (dest == nullptr) return Outcome::Error;

    const char* narrow = nullptr;
    char* converted = nullptr;
    if constexpr (sizeof(Ch) == 1) {
        narrow = number_.text();
    } else {
        // Four bytes for each character and four more for the terminator; the text holds only
        // digits, signs, "." and "e".
        const size_t bytes = number_.length() * 4 + 4;
        converted = static_cast<char*>(std::malloc(bytes));
        if (converted == nullptr) return Outcome::End;
        const size_t n = std::wcstombs(converted, number_.text(), bytes);
        // A result equal to the full size would mean that there was no place for the terminator.
        if (n == static_cast<size_t>(-1) || n >= bytes) {
            std::free(converted);
            return Outcome::End;
        }
        narrow = converted;
    }
    char* end = nullptr;
    Outcome outcome = Outcome::Done;
    if (spec.sizeClass >= 3) {
        const long double value = std::strtold(narrow, &end);
        if (end == narrow) {
            outcome = Outcome::End;
        } else {
            std::memcpy(dest, &value, sizeof value);
        }
    } else {
        const double value = std::strtod(narrow, &end);
        if (end == narrow) {
            outcome = Outcome::End;
        } else if (spec.sizeClass == 2) {
            std::memcpy(dest, &value, sizeof value);
        } else {
            // Parsed as double and then narrowed, for %f without a modifier and with "h".
            const auto f = static_cast<float>(value);
            std::memcpy(dest, &f, sizeof f);
        }
    }
    if (converted != nullptr) {
        memset_s(converted, number_.length() * 4 + 4, 0, number_.length() * 4 + 4);
        std::free(converted);
    }
    return outcome;
}

template <typename Ch>
int Engine<Ch>::run(const Ch* format) {
    int assigned = 0;
    int processed = 0;
    bool error = false;
    const Ch* f = format;
    while (*f != 0) {
        // White space in the format matches any amount in the input, including none.
        if (formatSpace(*f)) {
            long long c;
            do {
                c = in_.read();
            } while (inputSpace(c));
            in_.unread(c);
            while (formatSpace(*f)) ++f;
            continue;
        }
        if (*f != '%') {
            const long long c = in_.read();
            if (c != kEnd && c == static_cast<long long>(static_cast<std::make_unsigned_t<Ch>>(*f))) {
                ++f;
                continue;
            }
            // A mismatch isn't an error: the character goes back and the scan ends with the count
            // so far.
            in_.unread(c);
            break;
        }
        ++f;
        Spec spec;
        if (!decodeDirective(f, spec)) {
            error = true;
            break;
        }
        // An explicit width of 0 could match nothing, so the scan ends.
        if (spec.widthGiven && spec.width == 0) break;
        // %n consumes no input, so it is handled before any character is read and works at the end
        // of the input too. It stores the characters read so far, without those given back, and
        // doesn't raise the returned count.
        if (spec.folded == 'n' && spec.conversion != 0) {
            if (!spec.suppress) {
                void* dest = va_arg(args_, void*);
                if (dest == nullptr) {
                    error = true;
                    break;
                }
                const int64_t count = in_.charsRead();
                if (spec.sizeClass >= 2) {
                    std::memcpy(dest, &count, 8);
                } else if (spec.sizeClass == 1) {
                    const auto n = static_cast<int32_t>(count);
                    std::memcpy(dest, &n, 4);
                } else if (spec.sizeClass == 0) {
                    const auto n = static_cast<int16_t>(count);
                    std::memcpy(dest, &n, 2);
                } else {
                    const auto n = static_cast<int8_t>(count);
                    std::memcpy(dest, &n, 1);
                }
            }
            ++processed;
            ++f;
            continue;
        }
        long long c;
        // %c and scan sets see white space as ordinary input; the other conversions skip it first.
        if (spec.folded == 'c' || spec.folded == '{') {
            c = in_.read();
        } else {
            do {
                c = in_.read();
            } while (inputSpace(c));
        }
        if (c == kEnd) break;
        Outcome outcome;
        switch (spec.folded) {
            case 'c': case 's': case '{':
                outcome = text(spec, c, f);
                break;
            case 'd': case 'i': case 'o': case 'u': case 'x': case 'p':
                outcome = integer(spec, c);
                break;
            case 'e': case 'f': case 'g':
                outcome = floating(spec, c);
                break;
            default:
                // %% and letters of no conversion match themselves.
                if (spec.conversion != 0 && c == spec.conversion) {
                    ++f;
                    continue;
                }
                in_.unread(c);
                outcome = Outcome::Error;
                break;
        }
        if (outcome == Outcome::Error) {
            error = true;
            break;
        }
        if (outcome == Outcome::End) break;
        ++processed;
        if (!spec.suppress) ++assigned;
        // Steps over the conversion character, or over the "]" that a scan set left f at.
        ++f;
    }
    in_.finish();
    // The end of input outranks an error. For "12" under "%d" the end was seen after a successful
    // conversion, so the result is 1; blank input gives -1, and "abc" gives 0 because the end was
    // never reached.
    if (in_.last() == kEnd) return (processed > 0 || assigned > 0) ? assigned : -1;
    return error ? -2 : assigned;
}

template <typename Ch>
int runEngine(BoundInputStream* stream, const Ch* format, va_list argsIn) {
    va_list args;
    // The copy leaves the caller's list where it was. It is also a true va_list object that the
    // engine can refer to, since a parameter of that type decays to a pointer on platforms where
    // va_list is an array.
    va_copy(args, argsIn);
    int r;
    {
        // The inner block destroys the engine, with its wiping and freeing, before the list it
        // refers to is closed.
        Engine<Ch> engine(stream, args);
        r = engine.run(format);
    }
    va_end(args);
    return r;
}

template <typename Ch>
void clearFirstDestination(const Ch* buffer, const Ch* format, va_list argsIn) {
    if (buffer == nullptr || format == nullptr) return;
    const Ch* f = format;
    while (*f != 0 && *f != '%') ++f;
    if (*f == 0) return;
    ++f;
    Spec spec;
    if (!decodeDirective(f, spec) || spec.suppress) return;
    const bool empty = buffer[0] == 0;
    const Ch conversion = *f;
    if (conversion == 'c' || conversion == 'C') {
        // %c and scan sets are cleared for empty input only. %s is cleared for a string that is
        // too long as well.
        if (!empty) return;
    } else if (conversion == '[') {
        const Ch* p = f + 1;
        if (*p == '^') ++p;
        if (*p == ']') ++p;
        while (*p != 0 && *p != ']') ++p;
        if (*p != ']' || !empty) return;
    } else if (conversion != 's' && conversion != 'S') {
        return;
    }
    va_list args;
    // Works on a copy and takes the pointer and the size in the same order as text() does.
    va_copy(args, argsIn);
    void* dest = va_arg(args, void*);
    const unsigned size = va_arg(args, unsigned);
    va_end(args);
    if (size == 0 || dest == nullptr) return;
    if (spec.textWidth == TextWidth::Wide) {
        std::memset(dest, 0, sizeof(wchar_t));
    } else {
        *static_cast<char*>(dest) = '\0';
    }
}

// remaining counts bytes without the terminator, so the end is found by count and not by a zero.
// The const is cast away only to fit the field: the reader copies from the text and never writes
// to it.
BoundInputStream stringStream(const void* text, size_t bytes) {
    BoundInputStream s{};
    s.kind = BOUND_INPUT_STRING;
    s.position = static_cast<char*>(const_cast<void*>(text));
    s.remaining = static_cast<int64_t>(bytes);
    return s;
}

BoundInputStream fileStream(FILE* file) {
    // The zeroed fields matter: refill() takes a null buffer as the sign of a first call, and
    // consumed has to start at 0.
    BoundInputStream s{};
    // Standard input is read character by character with no block and no seeking, so nothing
    // beyond one pushed-back character is taken from it.
    s.kind = file == stdin ? BOUND_INPUT_STDIN : BOUND_INPUT_FILE;
    s.file = file;
    return s;
}

}  // namespace

extern "C" {

// Returns the count, -1 if the input ended before anything was processed, or -2 after an error.
// Neither argument is tested for null here; the functions below do that and turn both negative
// results into -1.
int BoundInputS(BoundInputStream* stream, const char* format, va_list argList) {
    return runEngine(stream, format, argList);
}

int BoundInputSW(BoundInputStream* stream, const wchar_t* format, va_list argList) {
    return runEngine(stream, format, argList);
}

void BoundClearDestBuf(const char* buffer, const char* format, va_list argList) {
    clearFirstDestination(buffer, format, argList);
}

void BoundClearDestBufW(const wchar_t* buffer, const wchar_t* format, va_list argList) {
    clearFirstDestination(buffer, format, argList);
}

int vsscanf_s(const char* buffer, const char* format, va_list argList) {
    if (buffer == nullptr || format == nullptr) return -1;
    // Looks one character past the limit, which is enough to tell a string that is too long
    // without walking all of it.
    const size_t length = strnlen(buffer, BOUND_MAX_LEN + 1);
    if (length == 0 || length > BOUND_MAX_LEN) {
        BoundClearDestBuf(buffer, format, argList);
        return -1;
    }
    BoundInputStream stream = stringStream(buffer, length);
    const int r = BoundInputS(&stream, format, argList);
    return r < 0 ? -1 : r;
}

// Each text destination is followed by its size as an unsigned value, as in sscanf_s("ab 7", "%s
// %d", name, (unsigned)sizeof name, &n), which returns 2.
int sscanf_s(const char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vsscanf_s(buffer, format, args);
    va_end(args);
    return r;
}

int vswscanf_s(const wchar_t* buffer, const wchar_t* format, va_list argList) {
    if (buffer == nullptr || format == nullptr) return -1;
    // The limit counts wide characters, while the stream below is given bytes.
    const size_t length = wcsnlen(buffer, BOUND_WMAX_LEN + 1);
    if (length == 0 || length > BOUND_WMAX_LEN) {
        BoundClearDestBufW(buffer, format, argList);
        return -1;
    }
    BoundInputStream stream = stringStream(buffer, length * sizeof(wchar_t));
    const int r = BoundInputSW(&stream, format, argList);
    return r < 0 ? -1 : r;
}

int swscanf_s(const wchar_t* buffer, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vswscanf_s(buffer, format, args);
    va_end(args);
    return r;
}

// For a file that can seek, the position afterwards is right behind the last character used, so
// calls can follow each other or be mixed with other reads.
int vfscanf_s(FILE* stream, const char* format, va_list argList) {
    if (stream == nullptr || format == nullptr) return -1;
    BoundInputStream input = fileStream(stream);
    const int r = BoundInputS(&input, format, argList);
    return r < 0 ? -1 : r;
}

int fscanf_s(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vfscanf_s(stream, format, args);
    va_end(args);
    return r;
}

// A file that can seek is read as raw wchar_t units through fread. One whose position cannot be
// read goes through fgetwc and its conversion instead.
int vfwscanf_s(FILE* stream, const wchar_t* format, va_list argList) {
    if (stream == nullptr || format == nullptr) return -1;
    BoundInputStream input = fileStream(stream);
    const int r = BoundInputSW(&input, format, argList);
    return r < 0 ? -1 : r;
}

int fwscanf_s(FILE* stream, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vfwscanf_s(stream, format, args);
    va_end(args);
    return r;
}

// A character given back at the end of one call stays in stdin through ungetc and is the first one
// the next call reads.
int vscanf_s(const char* format, va_list argList) {
    if (format == nullptr || stdin == nullptr) return -1;
    BoundInputStream input = fileStream(stdin);
    const int r = BoundInputS(&input, format, argList);
    return r < 0 ? -1 : r;
}

int scanf_s(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vscanf_s(format, args);
    va_end(args);
    return r;
}

// Characters come from fgetwc here, so the wide calls and the byte calls shouldn't be mixed on the
// same stdin.
int vwscanf_s(const wchar_t* format, va_list argList) {
    if (format == nullptr || stdin == nullptr) return -1;
    BoundInputStream input = fileStream(stdin);
    const int r = BoundInputSW(&input, format, argList);
    return r < 0 ? -1 : r;
}

int wscanf_s(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = vwscanf_s(format, args);
    va_end(args);
    return r;
}

}  // extern "C"
