/*
 * Keeps the process's one instance of each registration peer in a slot with its own mutex, which
 * the setters fill and the getters read.
 */
#include "lib/common/bmc/RegistrationPeers.h"

#include <mutex>

namespace kelo {
namespace {

// get copies the shared_ptr under the lock, so a caller's object stays alive even if another
// thread replaces or clears the slot meanwhile.
template <class T>
struct Installed {
    std::mutex mutex;
    std::shared_ptr<T> value;

    void set(std::shared_ptr<T> v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
    }
    std::shared_ptr<T> get() {
        std::lock_guard lock(mutex);
        return value;
    }
};

// Built on first use, so that a peer can be installed even during static initialisation.
Installed<AgentSharedState>& sharedState() {
    static Installed<AgentSharedState> installed;
    return installed;
}
Installed<BmcRestClient>& restClient() {
    static Installed<BmcRestClient> installed;
    return installed;
}
Installed<BmcSubscriptions>& subscriptions() {
    static Installed<BmcSubscriptions> installed;
    return installed;
}

}  // namespace

void setAgentSharedState(std::shared_ptr<AgentSharedState> state) { sharedState().set(std::move(state)); }
std::shared_ptr<AgentSharedState> agentSharedState() { return sharedState().get(); }
void setBmcRestClient(std::shared_ptr<BmcRestClient> client) { restClient().set(std::move(client)); }
std::shared_ptr<BmcRestClient> bmcRestClient() { return restClient().get(); }
void setBmcSubscriptions(std::shared_ptr<BmcSubscriptions> s) { subscriptions().set(std::move(s)); }
std::shared_ptr<BmcSubscriptions> bmcSubscriptions() { return subscriptions().get(); }

}  // namespace kelo
