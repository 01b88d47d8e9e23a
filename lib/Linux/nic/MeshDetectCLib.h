// The Linux half of the mesh probe library binding: loads
// lib64/libmeshprobe.so of the install root by its path. An absent file
// turns mesh detection off.
#pragma once

#include "lib/common/nic/MeshDetectCLib.h"

namespace kelo::Linux {

class MeshDetectCLib : public kelo::MeshDetectCLib {
public:
    // Always code 200: "OK." when loaded or when the file is absent,
    // "MeshDetect library is already initialized." once loaded,
    // "MeshDetect library init failed." when the file does not load (a mesh
    // load failure does not fail the service start).
    static ResultPair initCLib();
};

}  // namespace kelo::Linux
