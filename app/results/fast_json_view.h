// The view of json_view.h over simdjson's parsed document. A number is read
// as a double whatever its form, as Qt reads it, so that both views judge a
// value alike. A key given twice, which no writer gives, is read by its
// first value here and by its last in Qt: a lookup that went on past the
// first match would cost the report a quarter more time.
#pragma once

#include <simdjson.h>

#include <string>

class FastJsonView {
public:
    explicit FastJsonView(simdjson::dom::element element) : mElement(element), mMissing(false) {}

    FastJsonView Member(const char* key) const {
        simdjson::dom::object object;
        simdjson::dom::element value;
        if (mMissing || mElement.get_object().get(object) != simdjson::SUCCESS ||
            object.at_key(key).get(value) != simdjson::SUCCESS) {
            return FastJsonView();
        }
        return FastJsonView(value);
    }

    bool IsMissing() const { return mMissing; }
    bool IsNull() const { return !mMissing && mElement.is_null(); }
    bool IsText() const { return !mMissing && mElement.is_string(); }
    bool IsNumber() const { return !mMissing && mElement.is_number(); }
    bool IsBool() const { return !mMissing && mElement.is_bool(); }
    bool IsObject() const { return !mMissing && mElement.is_object(); }
    bool IsArray() const { return !mMissing && mElement.is_array(); }

    std::string Text() const { return std::string(mElement.get_string().value_unsafe()); }
    double Number() const { return mElement.get_double().value_unsafe(); }
    bool Bool() const { return mElement.get_bool().value_unsafe(); }

    template <typename Visit>
    void ForEachElement(Visit&& visit) const {
        simdjson::dom::array array;
        if (mMissing || mElement.get_array().get(array) != simdjson::SUCCESS) return;
        for (const simdjson::dom::element element : array) visit(FastJsonView(element));
    }

private:
    FastJsonView() = default;

    simdjson::dom::element mElement;
    bool mMissing = true;
};
