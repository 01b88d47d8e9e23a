/*
 * Turns a request record into JSON text and a parsed JSON object back into a record. Both
 * directions use the same eleven member names, so a member added to one must be added to the other
 * or it is lost on the way.
 */
#include "lib/common/channel/SocketModel.h"

namespace kelo {

SocketModel::SocketModel(Value method_, Value modelName_, Value requestType_, Value requestData_, bool needList_,
                         Value item1_, Value item2_, Value item3_, Value item4_, Value func_, Value requestToken_)
    : method(std::move(method_)),
      modelName(std::move(modelName_)),
      requestType(std::move(requestType_)),
      requestData(std::move(requestData_)),
      needList(needList_),
      item1(std::move(item1_)),
      item2(std::move(item2_)),
      item3(std::move(item3_)),
      item4(std::move(item4_)),
      func(std::move(func_)),
      requestToken(std::move(requestToken_)) {}

std::string SocketModel::getSocketInfo() const {
    Value object = Value::object();
    object["method"] = method;
    object["modelName"] = modelName;
    object["requestType"] = requestType;
    object["requestData"] = requestData;
    object["needList"] = needList;
    object["item1"] = item1;
    object["item2"] = item2;
    object["item3"] = item3;
    object["item4"] = item4;
    object["func"] = func;
    object["requestToken"] = requestToken;
    return toJsonText(object, {.indent = std::nullopt, .sortKeys = false, .ensureAscii = true});
}

SocketModel SocketModel::getSockModel(const Value& object) {
    SocketModel model;
    // An array, text or number gives the default record rather than an error, so the caller has to
    // tell the two apart itself.
    if (!object.is_object()) return model;
    const auto member = [&object](const char* name) -> Value {
        const auto it = object.find(name);
        return it == object.end() ? Value() : *it;
    };
    model.method = member("method");
    model.modelName = member("modelName");
    model.requestType = member("requestType");
    model.requestData = member("requestData");
    const Value needList = member("needList");
    // The type is checked before the value is read, so 1 or "true" gives false.
    model.needList = needList.is_boolean() && needList.get<bool>();
    model.item1 = member("item1");
    model.item2 = member("item2");
    model.item3 = member("item3");
    model.item4 = member("item4");
    model.func = member("func");
    model.requestToken = member("requestToken");
    return model;
}

}  // namespace kelo
