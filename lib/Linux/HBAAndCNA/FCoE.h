// Models FCoE and FC on Linux: one port per PCI function of a Fibre Channel
// HBA or converged adapter, read from its fc_host and scsi_host entries.
// Both models run the same code and keep only the functions of their kind.
#pragma once

#include "lib/Linux/BaseLibManage/BaseLibClass.h"
#include "lib/common/HBAAndCNA/HBAMethods.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo::Linux {

class FCoE : public BaseLibClass {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.FCoE.FCoE";

    FCoE();

    Value getAllInfo(const CallArgs& items);
    Value getDynamicInfo(const CallArgs& items);
    virtual bool isFcoeClass() const { return true; }

    static void registerClass();

protected:
    // Classifies a port id: reads vendor, device and the lspci description.
    FCoEClassification::Resource checkBdfResourceClass(const std::string& bdf);
    void handleItems();
    std::optional<ResultPair> checkMatchBdf(const std::string& bdf);
    void initWithoutDriver();
    void readFcHost(const std::string& dir, const std::string& host);

private:
    std::string description_;
};

class FC : public FCoE {
public:
    static constexpr std::string_view CLASS_PATH = "lib.Linux.HBAAndCNA.FC.FC";
    bool isFcoeClass() const override { return false; }
    static void registerClass();
};

// Adds the models of this area to the collector factory table.
void registerHBAAndCNACollectors();

}  // namespace kelo::Linux
