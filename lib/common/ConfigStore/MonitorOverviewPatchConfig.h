// PATCH of every exposed timer of config/Monitor.ini at once (id "Monitor",
// sub-resource "Overview"), compared with the ETag of the whole file.
#pragma once

#include "lib/common/ConfigStore/PatchConfig.h"

namespace kelo {

class MonitorOverviewPatchConfig : public PatchConfig {
public:
    using PatchConfig::PatchConfig;

protected:
    void modifySchemaContent() override;
    void modifyContent() override;
};

}  // namespace kelo
