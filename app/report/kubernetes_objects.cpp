/*
 * Judges each node by its rows and writes the verdicts as YAML for Kubernetes. NodeVerdicts
 * gathers the rows by node, checks names and UUIDs and warns of those it cannot use;
 * FormatKubernetesObjects then builds each object as Qt JSON and Yaml writes it out. The second
 * step checks nothing again, so its verdicts should be ones NodeVerdicts made.
 */
#include "kubernetes_objects.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <algorithm>
#include <map>
#include <set>

#include "findings.h"

namespace {

// A node's name as Kubernetes takes one: a DNS subdomain.
bool KubernetesName(const std::string& name) {
    // Compiled once, at the first call. "node-1.rack2" matches; "Node1" does not, for its capital,
    // nor does "a-", as each part must end in a letter or digit.
    static const QRegularExpression subdomain(
        QStringLiteral("^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$"));
    return !name.empty() && name.size() <= 253 && subdomain.match(QString::fromStdString(name)).hasMatch();
}

// Only a UUID of NVIDIA's form goes into a selector's expression: the text
// of a result file must not become part of one.
bool GpuUuid(const std::string& uuid) {
    static const QRegularExpression form(QStringLiteral("^GPU-[0-9a-fA-F]{8}(-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}$"));
    return form.match(QString::fromStdString(uuid)).hasMatch();
}

// Shared by the node and the single GPU's rule, so one toleration fits both. NoSchedule keeps new
// pods away and leaves running ones alone.
QJsonObject Taint() { return {{"key", GpuMemoryLabel}, {"value", GpuMemoryFail}, {"effect", "NoSchedule"}}; }

QJsonObject NodeObject(const NodeVerdict& verdict) {
    // Stays empty for a node that did not fail, and is then written as {}.
    QJsonObject spec;
    // Server-side apply removes the taint from a node that passes again, as
    // its field manager no longer sets it.
    if (verdict.state == GpuMemoryFail) spec["taints"] = QJsonArray{Taint()};
    return {{"apiVersion", "v1"},
            {"kind", "Node"},
            {"metadata", QJsonObject{{"name", QString::fromStdString(verdict.node)},
                                     {"labels", QJsonObject{{GpuMemoryLabel, QString::fromStdString(verdict.state)}}}}},
            {"spec", spec}};
}

QJsonObject DeviceTaintRuleObject(const std::string& uuid) {
    // The UUID goes between the quotes as it is, so callers must pass one that GpuUuid has
    // matched.
    const QString expression =
        QStringLiteral("device.attributes[\"%1\"].uuid == \"%2\"").arg(GpuDeviceDriver, QString::fromStdString(uuid));
    // Object names must be lower case, so the UUID is lowered in the name while the expression
    // keeps its case. The name depends on the UUID alone: applying a later report updates the same
    // rule instead of adding another.
    return {
        {"apiVersion", "resource.k8s.io/v1alpha3"},
        {"kind", "DeviceTaintRule"},
        {"metadata", QJsonObject{{"name", "veloria-" + QString::fromStdString(uuid).toLower()},
                                 {"labels", QJsonObject{{"app.kubernetes.io/managed-by", "veloria"}}}}},
        {"spec", QJsonObject{{"deviceSelector",
                              QJsonObject{{"driver", GpuDeviceDriver},
                                          {"selectors",
                                           QJsonArray{QJsonObject{{"cel", QJsonObject{{"expression", expression}}}}}}}},
                             {"taint", Taint()}}}};
}

// Block YAML of a JSON value; every string double-quoted with JSON's escapes,
// which YAML reads alike, so that no text can turn into YAML of its own.
void Yaml(const QJsonValue& value, int indent, std::string& text);

// QJsonDocument takes an array or object at its top, so the string travels in an array of one and
// the brackets are cut off again: a"b becomes ["a\"b"], then "a\"b".
std::string Quoted(const QString& string) {
    const QByteArray json = QJsonDocument(QJsonArray{string}).toJson(QJsonDocument::Compact);
    return json.mid(1, json.size() - 2).toStdString();
}

// Empty objects and arrays count as scalars because Yaml's loops would write nothing for them,
// leaving a key that reads as null.
bool Scalar(const QJsonValue& value) {
    return !(value.isObject() && !value.toObject().isEmpty()) && !(value.isArray() && !value.toArray().isEmpty());
}

std::string ScalarText(const QJsonValue& value) {
    if (value.isString()) return Quoted(value.toString());
    if (value.isObject()) return "{}";
    if (value.isArray()) return "[]";
    // Numbers, booleans and null take the same way through an array: [true] loses its first and
    // last character and leaves true.
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).mid(1).chopped(1).toStdString();
}

// Appends to text and calls itself for nested values, two spaces deeper each time. A scalar passed
// directly writes nothing, so callers test with Scalar first. Keys come in QJsonObject's sorted
// order, which keeps the output the same for the same object.
void Yaml(const QJsonValue& value, int indent, std::string& text) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            text += pad + Quoted(it.key()) + ":";
            if (Scalar(it.value())) {
                text += " " + ScalarText(it.value()) + "\n";
            } else {
                text += "\n";
                Yaml(it.value(), indent + 2, text);
            }
        }
    } else if (value.isArray()) {
        for (const QJsonValue& item : value.toArray()) {
            if (Scalar(item)) {
                text += pad + "- " + ScalarText(item) + "\n";
                continue;
            }
            // The item's first line after the dash, the rest under it.
            std::string inner;
            // Written at indent + 2, the item's first line begins with exactly as many spaces as
            // the pad and "- " take up, so one replaces the other. At indent 4, six spaces are cut
            // and four and the dash put in, and the later lines already align. The item is not
            // empty here, so there is always that much to cut.
            Yaml(item, indent + 2, inner);
            text += pad + "- " + inner.substr(static_cast<std::size_t>(indent) + 2);
        }
    }
}

}  // namespace

std::vector<NodeVerdict> NodeVerdicts(const FleetReport& report, double maxAgeSeconds, const QDateTime& now,
                                      std::vector<std::string>& warnings) {
    struct Seen {
        bool failed = false;
        std::optional<qint64> newest;
        std::vector<std::string> failedUuids;
    };
    // Sorted by name, so the verdicts come out in the same order however the rows were ordered.
    std::map<std::string, Seen> nodes;
    for (const FleetRow& row : report.rows) {
        // Makes the entry even for a row without findings; a healthy node needs it to get its
        // pass.
        Seen& seen = nodes[row.node];
        // An empty optional compares less than any value, so the first end time read is taken. A
        // row without a readable one changes nothing.
        if (const std::optional<qint64> ended = IsoMilliseconds(row.runEnded); ended && ended > seen.newest)
            seen.newest = ended;
        if (!std::any_of(row.findings.begin(), row.findings.end(), IsProblem)) continue;
        // Set before the UUID is looked at: a GPU without a usable one still fails its node, it
        // only gets no rule.
        seen.failed = true;
        if (!row.uuid) continue;
        if (GpuUuid(*row.uuid)) {
            if (std::find(seen.failedUuids.begin(), seen.failedUuids.end(), *row.uuid) == seen.failedUuids.end())
                seen.failedUuids.push_back(*row.uuid);
        } else {
            warnings.push_back(
                "GPU \"" + *row.uuid + "\" of node \"" + row.node +
                "\" gets no DeviceTaintRule: not a UUID of the form GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx");
        }
    }
    std::vector<NodeVerdict> verdicts;
    for (auto& [node, seen] : nodes) {
        // Skipping the node drops its failed UUIDs too, so its GPUs get no rule either.
        if (!KubernetesName(node)) {
            warnings.push_back("node \"" + node + "\" gets no Kubernetes objects: not a name Kubernetes takes");
            continue;
        }
        NodeVerdict verdict{node, GpuMemoryPass, std::move(seen.failedUuids)};
        // Failure is tested before age, so an old failure stays a failure. With a limit of 86400
        // seconds, a run that ended 90,000,000 ms ago is 90000 seconds old and stale; one of
        // exactly 86400 still passes.
        if (seen.failed) {
            verdict.state = GpuMemoryFail;
        } else if (!seen.newest || static_cast<double>(now.toMSecsSinceEpoch() - *seen.newest) / 1000 > maxAgeSeconds) {
            verdict.state = GpuMemoryStale;
        }
        verdicts.push_back(std::move(verdict));
    }
    return verdicts;
}

std::string FormatKubernetesObjects(const std::vector<NodeVerdict>& verdicts) {
    std::string text =
        "# Written by veloria report; apply with\n"
        "#   kubectl apply --server-side --field-manager=veloria --force-conflicts -f <this file>\n";
    const auto document = [&text](const QJsonObject& object) {
        text += "---\n";
        Yaml(object, 0, text);
    };
    for (const NodeVerdict& verdict : verdicts) document(NodeObject(verdict));
    // A UUID on two nodes' results (warned of by the report) is one GPU's rule.
    std::set<std::string> ruled;
    for (const NodeVerdict& verdict : verdicts)
        for (const std::string& uuid : verdict.failedUuids)
            if (ruled.insert(uuid).second) document(DeviceTaintRuleObject(uuid));
    return text;
}
