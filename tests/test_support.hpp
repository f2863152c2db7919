// Shared helpers for the tests: temporary files, file contents, running the executable.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


namespace test_support {

// A fresh folder under the system's temporary folder, removed when the test ends.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tilepress-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        path = made != nullptr ? std::filesystem::path(made) : std::filesystem::temp_directory_path();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_file(const std::string& path, const std::string& text) {
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

inline std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

inline bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// True when the suite runs under an emulator (a cross-built suite), which then starts the
// target's executables too.
inline bool under_emulator() {
    const char* emulator = std::getenv("TILEPRESS_TEST_EMULATOR");
    return emulator != nullptr && emulator[0] != '\0';
}

// Runs the executable at `executable` with the given arguments; captures stdout, stderr and the status.
// in_child, if given, runs in the child process just before the executable starts (limits, environment).
inline RunResult run_executable(const std::string& executable, const std::vector<std::string>& args,
                                void (*in_child)() = nullptr) {
    TempDir dir;
    const std::string out_path = dir.file("stdout");
    const std::string err_path = dir.file("stderr");
    const pid_t pid = fork();
    if (pid == 0) {
        if (std::freopen(out_path.c_str(), "wb", stdout) == nullptr || std::freopen(err_path.c_str(), "wb", stderr) == nullptr)
            _exit(127);
        if (in_child != nullptr) in_child();
        std::vector<char*> argv;
        std::string exe = executable;
        // A cross-built suite names the emulator that runs the target's executables.
        const char* emulator = std::getenv("TILEPRESS_TEST_EMULATOR");
        std::string emulator_name = emulator != nullptr ? emulator : "";
        if (!emulator_name.empty()) argv.push_back(emulator_name.data());
        argv.push_back(exe.data());
        std::vector<std::string> copies(args);
        for (auto& a : copies) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (!emulator_name.empty()) execvp(emulator_name.c_str(), argv.data());
        else execv(exe.c_str(), argv.data());
        _exit(127);
    }
    RunResult result;
    int raw = 0;
    waitpid(pid, &raw, 0);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    const auto out = read_file(out_path);
    const auto err = read_file(err_path);
    result.out.assign(out.begin(), out.end());
    result.err.assign(err.begin(), err.end());
    return result;
}

// Runs the tilepress executable, as run_executable.
inline RunResult run_tilepress(const std::vector<std::string>& args, void (*in_child)() = nullptr) {
    return run_executable(TILEPRESS_EXE, args, in_child);
}

}  // namespace test_support
