// Running the program, or one of its commands, with what it prints caught:
// the built program as a child process with the software device's settings
// of the test only, or a command's function in this process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

// The exit status (-1 when the program did not exit), and what it printed.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs program with the arguments in folder, its output caught in files
// there (stdout.txt, stderr.txt; standard error to errorPath instead when
// given: a terminal, say). The environment is this process's, less the
// software device's settings, which come from settings alone, and less
// XDG_RUNTIME_DIR, as on a machine without a desktop session, where the
// toolkit has the most to complain about.
inline Outcome RunProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                          const std::map<std::string, std::string>& settings, const std::filesystem::path& folder,
                          const std::string& errorPath = "") {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    std::erase_if(environment, [](const auto& entry) { return entry.first.starts_with("VELORIA_SOFTGPU_"); });
    environment.erase("XDG_RUNTIME_DIR");
    for (const auto& [name, value] : settings) environment[name] = value;
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : environment) environmentTexts.push_back(name + "=" + value);
    std::vector<std::string> argumentTexts{program.string()};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    const auto terminated = [](std::vector<std::string>& texts) {
        std::vector<char*> pointers;
        for (std::string& text : texts) pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers;
    };
    const std::vector<char*> envp = terminated(environmentTexts);
    const std::vector<char*> argv = terminated(argumentTexts);

    const std::filesystem::path outPath = folder / "stdout.txt", errPath = folder / "stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errorPath.empty() ? errPath.c_str() : errorPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    Outcome outcome;
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
    outcome.out = FileText(outPath);
    outcome.err = FileText(errPath);
    return outcome;
}

// Runs a command's function (as RunReport: arguments, the program's name,
// standard output and error) with what it prints caught.
template <typename Command>
Outcome RunCommand(Command command, const std::vector<std::string>& arguments) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Outcome outcome;
    outcome.status = command(arguments, "veloria", out, err);
    const auto read = [](std::FILE* file) {
        std::string text;
        std::rewind(file);
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
        std::fclose(file);
        return text;
    };
    outcome.out = read(out);
    outcome.err = read(err);
    return outcome;
}

}  // namespace test_support
