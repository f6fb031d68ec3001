// Helpers of the window tests: a metafile reader, a scratch directory made
// current for a test, and the application the charts draw with.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chart_files.h"
#include "chart_look.h"
#include "result_keys.h"

namespace app_test {

// The settings the window keeps (its size) in a folder of the test's own,
// for the whole process: the tests neither read nor write the user's.
inline const QTemporaryDir& TestSettingsFolder() {
    static const QTemporaryDir folder;
    return folder;
}

inline void EnsureApplication() {
    std::string error;
    ASSERT_TRUE(charts::EnsureDrawingApplication(error)) << error;
    static const bool settingsMoved = [] {
        for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
            QSettings::setPath(format, QSettings::UserScope, TestSettingsFolder().path());
        return true;
    }();
    ASSERT_TRUE(settingsMoved && TestSettingsFolder().isValid());
}

inline std::vector<std::uint8_t> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The texts as a null-terminated array of C strings, as exec takes them.
inline std::vector<char*> NullTerminated(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Every result file under the folder that this version of the program wrote
// (its schema_version is this one's) must match its schema, as the real
// validator judges it. Files a test made or changed by hand carry no
// version, or another one.
inline void ExpectValidResultFiles(const std::filesystem::path& folder) {
    std::string files;
    std::error_code error;
    for (auto walk = std::filesystem::recursive_directory_iterator(folder, error);
         !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
        const std::string name = walk->path().filename().string();
        if (name != "bandwidth.json" && name != "summary.json" && name != "slurm.json" && name != "fleet.json") {
            continue;
        }
        const std::string text = ReadText(walk->path());
        const QJsonObject json = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
        if (json.value(QLatin1String(key::SchemaVersion)).toString() != QLatin1String(ResultSchemaVersion)) continue;
        files += " '" + walk->path().string() + "'";
    }
    if (files.empty()) return;
    const std::string command = VELORIA_SCHEMA_VALIDATOR + files + " 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string output;
    char buffer[4096];
    for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, count);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << "the result files do not match their schemas:\n" << output;
}

// The README and every docs/*.md below the root: where the documentation's
// tables may stand.
inline std::vector<std::filesystem::path> DocumentationFiles(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files{root / "README.md"};
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root / "docs", error)) {
        if (entry.path().extension() == ".md") files.push_back(entry.path());
    }
    std::sort(files.begin() + 1, files.end());
    return files;
}

// The data a report page shows: the JSON of its data element, read back as
// the browser reads it; empty when the page holds none.
inline QJsonObject PageData(const std::string& page) {
    const std::string start = "<script type=\"application/json\" id=\"veloria-data\">";
    const std::size_t from = page.find(start);
    if (from == std::string::npos) return {};
    const std::size_t begin = from + start.size();
    const std::size_t end = page.find("</script>", begin);
    if (end == std::string::npos) return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(page.substr(begin, end - begin))).object();
}

// A fresh directory, current while the object lives; the result files left
// in it are checked against their schemas when it goes.
class ScratchDirectory {
public:
    ScratchDirectory() : mPrevious(std::filesystem::current_path()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "veloria-app-XXXXXX").string();
        mPath = mkdtemp(pattern.data());
        std::filesystem::current_path(mPath);
    }
    ~ScratchDirectory() {
        ExpectValidResultFiles(mPath);
        std::filesystem::current_path(mPrevious);
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::filesystem::path& Path() const { return mPath; }

private:
    std::filesystem::path mPrevious;
    std::filesystem::path mPath;
};

// Prometheus's own checker must take a metrics file without a word: no
// error and no lint but one. Without the checker the test is skipped, except as root
// (as in CI), where scripts/install-deps has installed it.
inline void ExpectPromtoolAccepts(const std::filesystem::path& file) {
    std::filesystem::path promtool;
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t at = 0; at <= folders.size() && promtool.empty();) {
        const std::size_t end = std::min(folders.find(':', at), folders.size());
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(at, end - at)) / "promtool";
        if (end > at && access(candidate.c_str(), X_OK) == 0) promtool = candidate;
        at = end + 1;
    }
    if (promtool.empty()) {
        if (geteuid() == 0) {
            ADD_FAILURE() << "promtool is missing: scripts/install-deps installs it (Debian's prometheus)";
            return;
        }
        GTEST_SKIP() << "promtool is not installed";
    }
    const std::string command = "'" + promtool.string() + "' check metrics < '" + file.string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string output;
    for (int c; (c = std::fgetc(pipe)) != EOF;) output += static_cast<char>(c);
    const int status = pclose(pipe);
    // Its lint takes the data-center GPU exporter's modelName, which the
    // metrics write for joins with its series, for camelCase: the one word
    // let pass, with the exit status that lint alone gives.
    std::string lint;
    for (std::size_t at = 0, end; at < output.size(); at = end + 1) {
        end = std::min(output.find('\n', at), output.size());
        const std::string line = output.substr(at, end - at);
        if (line.find(' ') == std::string::npos ||
            line.substr(line.find(' ')) != " label names should be written in 'snake_case' not 'camelCase'") {
            lint += line + "\n";
        }
    }
    const bool camelCaseOnly = lint.empty() && !output.empty();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (camelCaseOnly ? 3 : 0)) << command << "\n" << output;
    EXPECT_EQ(lint, "") << command;
}

// A placeable 16-bit metafile taken apart into its headers and records.
struct WmfRecord {
    std::uint16_t function;
    std::vector<std::uint16_t> params;
    std::int16_t Short(std::size_t i) const { return static_cast<std::int16_t>(params.at(i)); }
    // The bytes of the parameters from word i on.
    std::string Bytes(std::size_t from, std::size_t count) const {
        std::string text;
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint16_t word = params.at(from + i / 2);
            text += static_cast<char>(i % 2 == 0 ? word & 0xFF : word >> 8);
        }
        return text;
    }
};

struct Wmf {
    std::vector<std::uint16_t> placeable;  // 11 words
    std::vector<std::uint16_t> header;     // 9 words
    std::vector<WmfRecord> records;
    std::string error;  // empty when the file was well formed

    std::uint32_t Long(const std::vector<std::uint16_t>& words, std::size_t i) const {
        return words.at(i) | static_cast<std::uint32_t>(words.at(i + 1)) << 16;
    }
    std::vector<const WmfRecord*> All(std::uint16_t function) const {
        std::vector<const WmfRecord*> found;
        for (const WmfRecord& r : records) {
            if (r.function == function) found.push_back(&r);
        }
        return found;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const WmfRecord* r : All(0x0521)) texts.push_back(r->Bytes(1, r->params.at(0)));
        return texts;
    }
};

inline Wmf ParseWmf(const std::vector<std::uint8_t>& bytes) {
    Wmf wmf;
    if (bytes.size() % 2 != 0 || bytes.size() < 40) {
        wmf.error = "too short or odd size";
        return wmf;
    }
    std::vector<std::uint16_t> words;
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        words.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
    wmf.placeable.assign(words.begin(), words.begin() + 11);
    wmf.header.assign(words.begin() + 11, words.begin() + 20);
    std::size_t at = 20;
    while (at < words.size()) {
        if (at + 3 > words.size()) {
            wmf.error = "record header cut off";
            return wmf;
        }
        const std::uint32_t size = words[at] | static_cast<std::uint32_t>(words[at + 1]) << 16;
        if (size < 3 || at + size > words.size()) {
            wmf.error = "record size out of bounds";
            return wmf;
        }
        wmf.records.push_back(
            {words[at + 2], std::vector<std::uint16_t>(words.begin() + static_cast<long>(at) + 3,
                                                       words.begin() + static_cast<long>(at + size))});
        at += size;
        if (wmf.records.back().function == 0) break;
    }
    if (at != words.size()) wmf.error = "bytes after the end record";
    return wmf;
}

}  // namespace app_test
