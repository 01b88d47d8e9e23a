/*
 * Ties the inherited token code to collector calls: getAllInfo renews the token and returns null
 * whatever the outcome, while regernateTokenOperation, registered as regernateToken, hands back
 * the generated text or null.
 */
#include "lib/Linux/agent/KeloToken.h"

namespace kelo::Linux {

Value KeloToken::getAllInfo(const CallArgs&) {
    renewToken();
    return nullptr;
}

Value KeloToken::regernateTokenOperation(const CallArgs&) {
    const auto token = regernateToken();
    return token ? Value(*token) : Value();
}

void KeloToken::registerClass() {
    CollectorFactory::add<KeloToken>(std::string(CLASS_PATH), {{"getAllInfo", &KeloToken::getAllInfo},
                                                              {"regernateToken", &KeloToken::regernateTokenOperation}});
}

}  // namespace kelo::Linux
