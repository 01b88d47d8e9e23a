// Configuration texts are read from files an administrator or another
// process may have written: every parser must refuse cleanly, and what the
// INI writer writes must read back as it was.
#include "lib/common/foundation/files/CommonMethods.h"
#include "lib/common/foundation/values/CommonUtil.h"
#include "lib/common/foundation/files/ConfigParserAdv.h"
#include "lib/common/foundation/files/XmlFile.h"

#include "testsupport/fuzz/Expect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using kelo::fuzz::expect;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string decoded = CommonUtil::decodeString(text);
    if (!decoded.empty()) expect(CommonUtil::decodeString(CommonUtil::encodeString(decoded)) == decoded, "hex round trip");

    for (bool formLow : {false, true}) {
        ConfigParserAdv parser(formLow);
        try {
            parser.readString(text);
        } catch (const IniError&) {
            continue;
        }
        const Value raw = parser.sectionToDict(true);
        ConfigParserAdv again(formLow);
        again.readString(parser.toText());
        expect(again.sectionToDict(true) == raw, "INI writer round trip");
        try {
            (void)parser.sectionToDict();
        } catch (const IniInterpolationError&) {
        }
    }

    try {
        (void)XmlFile::parseString(text);
    } catch (const XmlParseError&) {
    }
    if (CommonUtil::isValidUtf8(text)) (void)CommonMethods::checkJsonData(Value(text));
    (void)CommonUtil::formatString(text);
    return 0;
}
