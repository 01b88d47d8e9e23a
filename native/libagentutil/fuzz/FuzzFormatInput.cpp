// Fuzz target: the bounded formatted input, narrow and wide, from strings
// and from files. Every destination is the guarded argument page, stated
// with its true room, so a write past a stated size faults.
#include "native/libagentutil/fuzz/FuzzArguments.h"
#include "native/libagentutil/include/agentutil.h"

#include <cstdio>
#include <string>

namespace {

constexpr size_t kMaxTakers = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Room for 0x1000 wide characters; narrow sizes of 0x1000 fit in it too.
    char* p = fuzzargs::argumentPage(fuzzargs::kSize * sizeof(wchar_t));
    const int mode = data[0] % 4;
    // The input and the format, split at the first 0xFF byte.
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto split = rest.find('\xff');
    const std::string input = split == std::string::npos ? rest : rest.substr(0, split);
    std::string format = split == std::string::npos ? std::string("%s%d") : rest.substr(split + 1);
    format = format.substr(0, format.find('\0'));
    if (fuzzargs::argumentTakers(format.c_str()) > kMaxTakers || fuzzargs::hasLongNumber(format.c_str())) return 0;

    switch (mode) {
        case 0: {
            const std::string text = input.substr(0, input.find('\0'));
            sscanf_s(text.c_str(), format.c_str(), FUZZ_P64(p));
            break;
        }
        case 1: {
            FILE* file = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
            if (file == nullptr) return 0;
            fscanf_s(file, format.c_str(), FUZZ_P64(p));
            fclose(file);
            break;
        }
        case 2: {
            std::wstring text, wideFormat;
            for (unsigned char c : input) {
                if (c == 0) break;
                text.push_back(c >= 0xF0 ? static_cast<wchar_t>(0x263A + c) : static_cast<wchar_t>(c));
            }
            for (unsigned char c : format) wideFormat.push_back(static_cast<wchar_t>(c));
            swscanf_s(text.c_str(), wideFormat.c_str(), FUZZ_P64(p));
            break;
        }
        default: {
            std::wstring wideFormat;
            for (unsigned char c : format) wideFormat.push_back(static_cast<wchar_t>(c));
            FILE* file = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
            if (file == nullptr) return 0;
            fwscanf_s(file, wideFormat.c_str(), FUZZ_P64(p));
            fclose(file);
            break;
        }
    }
    return 0;
}
