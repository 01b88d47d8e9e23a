// A stand-in for the agent's registration with the BMC (Register of the BMC
// link) as port mapping sees it: the registered address, its family, the
// host-link mode, and the address conversions as the registration makes them.
#pragma once

#include "lib/common/BaseLibManage/BaseLibClass.h"

#include <charconv>
#include <mutex>
#include <string>
#include <vector>

namespace kelo::test {

class FakeAgentRegistration : public AgentRegistration {
public:
    std::vector<uint8_t> Kelo_IP_ARRAY() const override {
        std::lock_guard lock(mutex_);
        return address_;
    }
    bool Kelo_ISIPV4() const override {
        std::lock_guard lock(mutex_);
        return address_.size() == 4;
    }
    Value isVethMode() const override {
        std::lock_guard lock(mutex_);
        return veth_;
    }
    void setAddress(std::vector<uint8_t> address) {
        std::lock_guard lock(mutex_);
        address_ = std::move(address);
    }
    void setVethMode(Value veth) {
        std::lock_guard lock(mutex_);
        veth_ = std::move(veth);
    }

    // Four decimal parts; a part above 255 is left out, as the registration
    // does, so a caller sees a list of another length.
    std::vector<uint8_t> ip4strToList(const std::string& text) const override {
        std::vector<std::string> parts = split(text, '.');
        if (parts.size() != 4) return {};
        std::vector<uint8_t> out;
        for (const auto& p : parts) {
            unsigned v = 0;
            const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
            if (p.empty() || ec != std::errc() || end != p.data() + p.size()) return {};
            if (v <= 255) out.push_back(static_cast<uint8_t>(v));
        }
        return out;
    }
    // Up to eight groups of at most four hexadecimal digits, one "::".
    std::vector<uint8_t> ip6strToList(const std::string& text) const override {
        const size_t gap = text.find("::");
        if (gap != std::string::npos && text.find("::", gap + 1) != std::string::npos) return {};
        auto groups = [](const std::string& s, std::vector<uint16_t>& out) {
            if (s.empty()) return true;
            for (const auto& g : split(s, ':')) {
                unsigned v = 0;
                const auto [end, ec] = std::from_chars(g.data(), g.data() + g.size(), v, 16);
                if (g.empty() || g.size() > 4 || ec != std::errc() || end != g.data() + g.size()) return false;
                out.push_back(static_cast<uint16_t>(v));
            }
            return true;
        };
        std::vector<uint16_t> head, tail;
        if (gap == std::string::npos) {
            if (!groups(text, head) || head.size() != 8) return {};
        } else {
            if (!groups(text.substr(0, gap), head) || !groups(text.substr(gap + 2), tail)) return {};
            if (head.size() + tail.size() > 7) return {};
            head.resize(8 - tail.size(), 0);
            head.insert(head.end(), tail.begin(), tail.end());
        }
        std::vector<uint8_t> out;
        for (uint16_t g : head) {
            out.push_back(static_cast<uint8_t>(g >> 8));
            out.push_back(static_cast<uint8_t>(g & 0xFF));
        }
        return out;
    }

private:
    static std::vector<std::string> split(const std::string& s, char sep) {
        std::vector<std::string> out;
        size_t start = 0;
        while (true) {
            const size_t at = s.find(sep, start);
            out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
            if (at == std::string::npos) return out;
            start = at + 1;
        }
    }

    mutable std::mutex mutex_;
    std::vector<uint8_t> address_{192, 168, 10, 2};
    Value veth_ = true;
};

}  // namespace kelo::test
