// A record's optional numbers and texts as CSV cells and JSON values, where a
// missing value is an empty cell or null.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <cmath>
#include <optional>
#include <string>
#include <type_traits>

#include "result_files.h"

// A JSON file's text: compact, ended by a line end. The files are read by
// programs, and at a fleet's scale indentation was most of their bytes.
inline std::string JsonFileText(const QJsonObject& json) {
    return QJsonDocument(json).toJson(QJsonDocument::Compact).toStdString() + "\n";
}

// Empty when missing or not finite.
template <typename Number>
std::string CsvCell(const std::optional<Number>& value) {
    if (!value) return "";
    if constexpr (std::is_same_v<Number, bool>) {
        return *value ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<Number>) {
        return std::isfinite(*value) ? FormatNumber(*value) : "";
    } else {
        return std::to_string(*value);
    }
}

// Null when missing; Qt writes a non-finite double as null too.
template <typename Number>
QJsonValue Json(const std::optional<Number>& value) {
    if (!value) return QJsonValue();
    if constexpr (std::is_same_v<Number, bool>) {
        return QJsonValue(*value);
    } else if constexpr (std::is_floating_point_v<Number>) {
        return QJsonValue(static_cast<double>(*value));
    } else {
        return QJsonValue(static_cast<qint64>(*value));
    }
}

inline QJsonValue Json(const std::optional<std::string>& text) {
    return text ? QJsonValue(QString::fromStdString(*text)) : QJsonValue();
}

inline std::string CsvCell(const std::optional<BitMask>& mask) { return mask ? BitMaskText(*mask) : ""; }

inline QJsonValue Json(const std::optional<BitMask>& mask) {
    return mask ? QJsonValue(QString::fromStdString(BitMaskText(*mask))) : QJsonValue();
}
