// The Linux half of the mesh detection settings: the board name from
// dmidecode and the library loaded from lib64/.
#pragma once

#include "lib/common/nic/MeshDetectCfg.h"

namespace kelo::Linux {

class MeshDetectCfg : public kelo::MeshDetectCfg {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.nic.MeshDetectCfg.MeshDetectCfg";

    // The rest of the first "Product Name:" line of `dmidecode -t2`,
    // trimmed; none when the command fails.
    std::optional<std::string> getBoardName() override;

protected:
    ResultPair initCLib() override;
};

}  // namespace kelo::Linux
