// Fuzz target: the gathered bytes of one channel message. As a request: the
// message text, its JSON check and the request record, which must write
// itself again as a record that reads back the same. As a reply: the reader
// of JSON, printed and plain replies.
#include "lib/common/channel/KeloSocket.h"
#include "lib/common/channel/SocketMessage.h"
#include "lib/common/channel/SocketModel.h"
#include "lib/common/foundation/files/CommonMethods.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool sameRecord(const kelo::SocketModel& a, const kelo::SocketModel& b) {
    return a.method == b.method && a.modelName == b.modelName && a.requestType == b.requestType &&
           a.requestData == b.requestData && a.needList == b.needList && a.item1 == b.item1 && a.item2 == b.item2 &&
           a.item3 == b.item3 && a.item4 == b.item4 && a.func == b.func && a.requestToken == b.requestToken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kelo;
    const std::string text = channel::decodeMessage(std::string(reinterpret_cast<const char*>(data), size));
    if (channel::dropUndecodableUtf8(text) != text) std::abort();

    const ResultPair checked = CommonMethods::checkJsonData(Value(text));
    if (checked.code == 0 && checked.data.is_object()) {
        const SocketModel record = SocketModel::getSockModel(checked.data);
        const std::string written = record.getSocketInfo();
        const std::optional<Value> again = parseJsonText(written);
        if (!again || !again->is_object() || !sameRecord(SocketModel::getSockModel(*again), record)) std::abort();
    }
    KeloSocket::parseReplyText(text);
    return 0;
}
