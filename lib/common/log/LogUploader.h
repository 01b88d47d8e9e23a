// Where a finished package goes in place of the SFTP upload: a hand-over a
// probe of the tests installs to see the package at the moment it would be
// sent. None is installed in the agent.
#pragma once

#include "lib/common/foundation/values/Result.h"

#include <string>

namespace kelo {

class LogCollect;

class LogUploader {
public:
    virtual ~LogUploader() = default;
    // Sends the package (read-only by then) for the collection's request.
    virtual ResultPair uploadFile(const LogCollect& collection, const std::string& packagePath) = 0;
};

}  // namespace kelo
