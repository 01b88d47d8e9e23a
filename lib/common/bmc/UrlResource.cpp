/*
 * Keeps one process-wide map from model name to URL template behind a mutex and fills templates
 * in. Loading replaces the whole map, a lookup copies one entry out under the lock, and realUrl is
 * plain text work that touches no shared state.
 */
#include "lib/common/bmc/UrlResource.h"

#include "lib/common/foundation/files/InstallRoot.h"
#include "lib/common/foundation/files/JsonFile.h"

#include <mutex>

namespace kelo {
namespace {

struct Table {
    std::mutex mutex;
    Value urls = Value::object();
};

Table& table() {
    static Table t;
    return t;
}

}  // namespace

void UrlResource::setUrlResourceDict() {
    // Read before the lock is taken, so lookups do not wait for the disk; if the load throws, the
    // previous table stays in place.
    const auto loaded = JsonFile::load(installPath(std::string(URL_MODULE_FILE)));
    std::lock_guard lock(table().mutex);
    table().urls = loaded ? *loaded : Value::object();
}

std::optional<std::string> UrlResource::getUrlByModuleNmae(const std::string& modelName) {
    std::lock_guard lock(table().mutex);
    const Value& urls = table().urls;
    if (!urls.is_object() || urls.empty()) return std::nullopt;
    const auto it = urls.find(modelName);
    if (it == urls.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// "/_SoftwareName/_SoftwareID/item1" with "/Sms/1" and "a" gives "/Sms/1/a"; a second item "b"
// makes it "/Sms/1/a/b".
std::string UrlResource::realUrl(std::string urlTemplate, const std::string& smsId, const std::string& item1,
                                 const std::string& item2) {
    const size_t plugin = urlTemplate.find(SOFTWARE_PLACEHOLDER);
    if (plugin != std::string::npos) urlTemplate.replace(plugin, SOFTWARE_PLACEHOLDER.size(), smsId);
    if (item1.empty()) return urlTemplate;
    const size_t item = urlTemplate.find(ITEM_PLACEHOLDER);
    if (item != std::string::npos) urlTemplate.replace(item, ITEM_PLACEHOLDER.size(), item1);
    // A template for two items names the place of the first one.
    if (!item2.empty()) return urlTemplate + "/" + item2;
    // The search result predates the replacement, so npos means the template had no placeholder
    // and the item goes at the end.
    if (item == std::string::npos) urlTemplate += "/" + item1;
    return urlTemplate;
}

void UrlResource::setTableForTest(Value urls) {
    std::lock_guard lock(table().mutex);
    table().urls = std::move(urls);
}

}  // namespace kelo
