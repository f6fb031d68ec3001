/*
 * Gathers what a result file says of its origin: build-time version and commit, host, UTC time and
 * a file's hash.
 */
#include "provenance.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QSysInfo>

#include "build_version.h"

std::string ProgramVersion() { return VELORIA_VERSION; }

std::string ProgramCommit() { return VELORIA_COMMIT; }

std::string HostName() { return QSysInfo::machineHostName().toStdString(); }

std::string UtcNow() { return QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toStdString(); }

std::optional<std::string> FileSha256(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Hashes the open device to its end; a failed read gives no hash, not that of a part.
    if (!hash.addData(&file)) return std::nullopt;
    return hash.result().toHex().toStdString();
}
