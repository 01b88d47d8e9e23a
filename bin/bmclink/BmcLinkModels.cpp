/*
 * Fills the collector factory with three class entries, each pairing a class path with a function
 * that makes an instance and a table of operations called by name. An operation takes positional
 * arguments and returns a Value, so registration results and optionals are converted on the way
 * out. The first two classes forward to process-wide shared objects, whereas the network service
 * operations work on the instance they are given.
 */
#include "bin/bmclink/BmcLinkModels.h"

#include "lib/Linux/bmc/Register.h"
#include "lib/common/bmc/RegInfo.h"
#include "lib/common/collector/Collector.h"

namespace kelo {
namespace {

Value resultValue(const ResultPair& result) { return result.toValue(); }

// An item the caller left out keeps the operation's default.
Value argOr(const CallArgs& args, size_t index, Value fallback) {
    // Only a position past the end of the list takes the fallback; an explicit null is passed on
    // as null. With one argument, index 0 gives that argument and index 1 gives the fallback.
    return index < args.size() ? args[index] : fallback;
}

}  // namespace

void registerBmcLinkModels() {
    {
        CollectorClass entry;
        entry.classPath = std::string(REG_INFO_CLASS);
        entry.make = [] { return std::make_shared<Collector>(); };
        entry.operations.emplace("getAllInfo", [](Collector& self, const CallArgs&) -> Value {
            const Value info = kelo::RegInfo::shared().getAllInfo();
            // The answer travels as attributes on the instance, one for each key, which is why the
            // operation itself returns null.
            for (const auto& [key, value] : info.items()) self.setAttribute(key, value);
            return nullptr;
        });
        entry.operations.emplace("getOfflineInfo", [](Collector&, const CallArgs& args) -> Value {
            kelo::RegInfo::shared().getOfflineInfo(argOr(args, 0, 0));
            return nullptr;
        });
        entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
            return resultValue(kelo::RegInfo::shared().startRequest(callArg(args, 0)));
        });
        CollectorFactory::add(std::move(entry));
    }
    {
        CollectorClass entry;
        entry.classPath = std::string(REGISTER_CLASS);
        entry.make = [] { return std::make_shared<Collector>(); };
        entry.operations.emplace("startRequest", [](Collector&, const CallArgs& args) -> Value {
            return resultValue(kelo::Register::shared().startRequest(callArg(args, 0)));
        });
        entry.operations.emplace("stopRequest", [](Collector&, const CallArgs& args) -> Value {
            return resultValue(kelo::Register::shared().stopRequest(callArg(args, 0)));
        });
        entry.operations.emplace("isVethMode", [](Collector&, const CallArgs&) -> Value {
            const auto veth = kelo::Register::shared().isVethMode();
            // An empty optional becomes null, so a caller can tell an undetermined mode from
            // false.
            return veth ? Value(*veth) : Value();
        });
        CollectorFactory::add(std::move(entry));
    }
    {
        CollectorClass entry;
        entry.classPath = std::string(NETWORK_SERVICE_CLASS);
        entry.make = [] { return std::make_shared<NetworkServiceModel>(); };
        entry.operations.emplace("createObject", [](Collector& self, const CallArgs&) -> Value {
            // The cast is unchecked and relies on the make function above creating a
            // NetworkServiceModel; change one and the other must follow.
            static_cast<NetworkServiceModel&>(self).createObject();
            return nullptr;
        });
        entry.operations.emplace("setupNtkService", [](Collector& self, const CallArgs& args) -> Value {
            // Without arguments this means TCP and start, not stop.
            const Value isTcp = argOr(args, 0, true);
            const Value isStop = argOr(args, 1, false);
            // The qualified name calls the Linux implementation directly and bypasses the virtual
            // override that serves the collector base.
            return static_cast<NetworkServiceModel&>(self).Linux::NetworkService::setupNtkService(
                isTcp, isStop, callArg(args, 2), callArg(args, 3));
        });
        CollectorFactory::add(std::move(entry));
    }
}

}  // namespace kelo
