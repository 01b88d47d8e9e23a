// The models ConfigFile and SchemaValidator: the foundation's configuration
// store and schema validator as collector classes, which is how the Redfish
// server reaches them in the collector service (config/ClassMap.ini maps
// each model name to its class path).
//
//   ConfigFile       checkModificationTime [id, ETag wanted], load [id, ETag wanted]
//                    PATCH: patchRequest [body text, If-Match, id, sub-resource]
//   SchemaValidator  executeSchema [schema, instance, PATCH flag]
#pragma once

#include "lib/common/collector/Collector.h"

#include <string_view>

namespace kelo {

class ConfigFileCollector : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.ConfigStore.ConfigStoreCollectors.ConfigFileCollector";

    static void registerClass();

    // Result pairs as values, as the store gives them.
    Value checkModificationTime(const CallArgs& items);
    Value load(const CallArgs& items);
    Value patchRequest(const CallArgs& dataAndItems);
};

// Adds both classes to the collector factory table; the collector service
// calls it at its start.
void registerConfigStoreCollectors();

class SchemaValidatorCollector : public Collector {
public:
    static constexpr std::string_view CLASS_PATH = "lib.common.ConfigStore.ConfigStoreCollectors.SchemaValidatorCollector";

    static void registerClass();

    // True or false.
    Value executeSchema(const CallArgs& items);
};

}  // namespace kelo
