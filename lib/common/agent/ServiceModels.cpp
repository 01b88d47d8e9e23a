/*
 * Puts service objects behind the collector factory. Each entry makes a plain Collector that holds
 * no service state; its operations forward the call arguments to an object living once per
 * process, so a start and a later stop through different instances reach the same service.
 * Operations whose service returns a result pass it on as a Value, the others answer null. The
 * register functions must run before the factory can find these models.
 */
#include "lib/common/agent/ServiceModels.h"

#include "lib/common/adapter/BaseLibAdapter.h"
#include "lib/Linux/bmc/CharDevice.h"
#include "lib/common/logarchive/LogZip.h"
#include "lib/common/bmc/ProductInfo.h"
#include "lib/common/collector/Collector.h"
#include "lib/common/logarchive/LoggerWatch.h"

#include <memory>
#include <mutex>

namespace kelo {
namespace {

// One service object per process, made at its first start and kept, so that
// the stop reaches the object that started.
template <class Service>
Service& shared() {
    // Each Service type gets its own flag and pointer, as statics of a template are separate per
    // instantiation. If the constructor throws, call_once leaves the flag unset and the next call
    // tries again.
    static std::once_flag once;
    static std::unique_ptr<Service> service;
    std::call_once(once, [] { service = std::make_unique<Service>(); });
    return *service;
}

// Suits services whose startRequest and stopRequest results can be dropped; both operations answer
// null.
template <class Service>
void addService(std::string_view classPath) {
    CollectorClass entry;
    entry.classPath = std::string(classPath);
    entry.make = [] { return std::make_shared<Collector>(); };
    entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
        shared<Service>().startRequest(callArg(args, 0));
        return nullptr;
    });
    entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) -> Value {
        shared<Service>().stopRequest(callArg(args, 0));
        return nullptr;
    });
    CollectorFactory::add(std::move(entry));
}

std::shared_ptr<Linux::CharDevice> charDevice() {
    static std::once_flag once;
    static std::shared_ptr<Linux::CharDevice> channel;
    // Both providers are set inside call_once, so no caller can get the channel before they are in
    // place.
    std::call_once(once, [] {
        channel = std::make_shared<Linux::CharDevice>();
        // The token is looked up at each call of the provider rather than stored here, so a
        // renewed one is picked up. A value that is not a string becomes an empty string.
        channel->setAgentTokenProvider([] {
            const Value token = BaseLibAdapter::getKeloToken();
            return token.is_string() ? token.get<std::string>() : std::string();
        });
        channel->setVendorIdProvider([] { return ProductInfo::shared().currentVendorId(); });
    });
    return channel;
}

}  // namespace

void registerIpmiServiceModels() {
    {
        CollectorClass entry;
        entry.classPath = std::string(CHAR_DEVICE_CLASS);
        entry.make = [] { return std::make_shared<Collector>(); };
        // Unlike the ProductInfo operations below, these hand the channel's own result back to the
        // caller.
        entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
            return charDevice()->startRequest(callArg(args, 0)).toValue();
        });
        entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) -> Value {
            return charDevice()->stopRequest(callArg(args, 0)).toValue();
        });
        entry.operations.emplace("getAllInfo", [](Collector&, const CallArgs& items) -> Value {
            return charDevice()->getAllInfo(callArg(items, 0), callArg(items, 1), callArg(items, 2)).toValue();
        });
        CollectorFactory::add(std::move(entry));
    }
    {
        CollectorClass entry;
        entry.classPath = std::string(PRODUCT_INFO_CLASS);
        entry.make = [] { return std::make_shared<Collector>(); };
        entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
            ProductInfo::shared().startRequest(callArg(args, 0));
            return nullptr;
        });
        entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) -> Value {
            ProductInfo::shared().stopRequest(callArg(args, 0));
            return nullptr;
        });
        CollectorFactory::add(std::move(entry));
    }
}

void registerLogServiceModels() {
    addService<LinuxLoggerWatch>(LOGGER_WATCH_CLASS);
    addService<LogZip>(LOG_ZIP_CLASS);
}

}  // namespace kelo
