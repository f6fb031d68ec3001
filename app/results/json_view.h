// A parsed JSON value seen the same way whichever parser made it, so that a
// result is read by one set of reads: Qt's parser for the small files and
// for the reasons a file is refused, simdjson's for the result files that a
// fleet report reads by the thousand (fast_json_view.h).
//
// A view is small and copied by value. It offers:
//   Member(key)   the object's value for the key; missing when the key, or
//                 the object, is not there
//   IsMissing() IsNull() IsText() IsNumber() IsBool() IsObject() IsArray()
//   Text() Number() Bool()   the value, once its type is known
//   ForEachElement(f)        f(view) for each element of an array, in order
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <string>

class QtJsonView {
public:
    explicit QtJsonView(QJsonValue value) : mValue(std::move(value)) {}
    explicit QtJsonView(const QJsonObject& object) : mValue(object) {}

    QtJsonView Member(const char* key) const { return QtJsonView(mValue.toObject().value(QLatin1String(key))); }

    bool IsMissing() const { return mValue.isUndefined(); }
    bool IsNull() const { return mValue.isNull(); }
    bool IsText() const { return mValue.isString(); }
    // Qt holds every number as a double, whole ones too.
    bool IsNumber() const { return mValue.isDouble(); }
    bool IsBool() const { return mValue.isBool(); }
    bool IsObject() const { return mValue.isObject(); }
    bool IsArray() const { return mValue.isArray(); }

    std::string Text() const { return mValue.toString().toStdString(); }
    double Number() const { return mValue.toDouble(); }
    bool Bool() const { return mValue.toBool(); }

    template <typename Visit>
    void ForEachElement(Visit&& visit) const {
        for (const QJsonValue element : mValue.toArray()) visit(QtJsonView(element));
    }

private:
    QJsonValue mValue;
};
