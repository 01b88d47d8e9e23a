// Models InfinibandSff and InfinibandSffDiag on Linux: the optical module in
// an InfiniBand port and its diagnostics, one resource per port id of model
// Infiniband. The module is read with the link tool the way the ConnectX
// reader reads it; what differs here is the environment check, the merge of
// the identity with the previous reply (the transceiver details are read
// again only when the module changed) and the QSFP and CMIS readers of the
// details. The diagnostics go to a store under its own lock, which the
// diagnostic model serves from.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/nic/SffCommon.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class InfinibandSff : public BaseLibClass, public kelo::Sff {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.infiniband.InfinibandSff.InfinibandSff";
    static constexpr std::string_view MODEL = "InfinibandSff";
    static constexpr int64_t QSFP_TYPE_CHANNEL_NUM = 4;
    // The QSFP BOM item: page 2 from byte 144, 14 bytes and a big-endian
    // 2-byte check value.
    static constexpr int SFF_ITEM_OFFSET = 144;
    static constexpr int SFF_ITEM_LEN = 14;
    static constexpr int SFF_ITEM_CHECK_SUM_LEN = 2;
    static constexpr int BIT_OFFSET = 8;
    static constexpr std::string_view TOOL_NOT_AVAILABLE = "The mlxlink tool is not available";
    static constexpr std::string_view SUPPORTED_SPEED_ENTRY = "Enabled Link Speed";

    InfinibandSff();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // None when the port may be read, else the pair to answer.
    static std::optional<ResultPair> preEnvironmentCheck(const Value& portId);
    // The identity keys of a show-module reply.
    static Value basicInfo(const std::string& portId, const Value& reply);
    // The transceiver details by module type; empty on a malformed reply.
    static Value protocolRead(const std::string& portId, const std::string& type);
    static Value qsfpRead(const std::string& portId);
    static Value cmisRead(const std::string& portId);

    static void registerClass();
    // Test probe: the tool availability back to its start value.
    static void resetForTest();

private:
    void resetRecord();
    void fill(const Value& keys);
    void readDiagnostics(const std::string& portId);
};

class InfinibandSffDiag : public BaseLibClass, public kelo::Diag {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.infiniband.InfinibandSff.InfinibandSffDiag";
    static constexpr std::string_view MODEL = "InfinibandSffDiag";

    InfinibandSffDiag();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);

    // The diagnostic store: port id to the diagnostic keys, each entry
    // replaced or dropped whole.
    static void storeDiagnostics(const std::string& portId, Value diagnostics);
    static void dropDiagnostics(const std::string& portId);
    static std::optional<Value> storedDiagnostics(const std::string& portId);

    static void registerClass();
    static void resetForTest();

private:
    void resetRecord();
};

}  // namespace kelo::Linux
