// The VLAN table's existence check on a fixture table.
#include "lib/Linux/nic/NicVlan.h"
#include "lib/Linux/nic/tests/NicFixture.h"

#include <gtest/gtest.h>

namespace kelo {
namespace {

using test::NicFixture;
using NicVlanCheck = NicFixture;

TEST_F(NicVlanCheck, FindsAnIdOnItsParentOrANameAtTheStartOfALine) {
    // Asked before any table exists: a missing file answers code 0, so it counts as no conflict
    // instead of an error.
    EXPECT_EQ(Linux::NicVlan::checkVlanExist("va", "va.100", "100"),
              (ResultPair{0, "Failed to get vlan cfg file, no need to check."}));
    host.write("proc/net/vlan/config",
               "VLAN Dev name\t | VLAN ID\nName-Type: VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD\n"
               "va.100         | 100  | va\nlong.7         | 7  | vb.x\n");
    // Code 1 means taken, code 0 means free, and std::nullopt leaves the name or the ID out of the
    // question. ID 100 is taken on va but free on vb, so an ID counts only together with its
    // parent. ID 10 on va is free although 100 is there, so a partial match of the digits is not
    // enough.
    const struct {
        std::string parent;
        std::optional<std::string> name;
        std::optional<std::string> id;
        ResultPair answer;
    } rows[] = {
        {"va", "other", "100", {1, "VLANId: 100 already exists."}},
        {"vb", "other", "100", {0, "Pass existing vlan check."}},
        {"va", "other", "10", {0, "Pass existing vlan check."}},
        {"vb.x", std::nullopt, "7", {1, "VLANId: 7 already exists."}},
        {"vb", "va.100", "200", {1, "Vlan name: va.100 already exists."}},
        {"vb", "a.100", "200", {0, "Pass existing vlan check."}},     // not inside a longer name
        {"vb", "v..100", std::nullopt, {1, "Vlan name: v..100 already exists."}},  // "." matches any character
        {"vb", "va.1(", "200", {0, "Pass existing vlan check."}},     // no pattern of its own
        {"vb", "long.+", "200", {0, "Pass existing vlan check."}},
    };
    // The parent, name and ID are printed on a failure, with "-" for an absent one, because the
    // rows have no label.
    for (const auto& row : rows)
        EXPECT_EQ(Linux::NicVlan::checkVlanExist(row.parent, row.name, row.id), row.answer)
            << row.parent << " " << row.name.value_or("-") << " " << row.id.value_or("-");
}

}  // namespace
}  // namespace kelo
