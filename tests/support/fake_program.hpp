#pragma once
// A stand-in for an outside program (powershell, systemctl, nvidia-smi …):
// a shell script put first on PATH that records its arguments, one per line
// with a line "--" after each call, prints a fixed text and exits with a fixed code.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "support/temp_dir.hpp"

namespace orvel::test {

class FakeProgram {
public:
    FakeProgram(const std::string& name, const std::string& stdout_text, int exit_code = 0,
                const std::string& stderr_text = "")
        : m_log(m_dir.path() / "calls.log"),
          m_path_env("PATH", (m_dir.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str()) {
        auto out = m_dir.path() / "stdout.txt";
        auto err = m_dir.path() / "stderr.txt";
        std::ofstream(out, std::ios::binary) << stdout_text;
        std::ofstream(err, std::ios::binary) << stderr_text;
        auto script = m_dir.path() / name;
        std::ofstream(script) << "#!/bin/sh\n"
                              << "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << m_log.string() << "'; done\n"
                              << "echo -- >> '" << m_log.string() << "'\n"
                              << "cat '" << out.string() << "'\n"
                              << "cat '" << err.string() << "' >&2\n"
                              << "exit " << exit_code << "\n";
        ::chmod(script.c_str(), 0755);
    }

    // Every call's arguments, in order.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> all;
        std::ifstream in(m_log);
        std::string line;
        std::vector<std::string> current;
        while (std::getline(in, line)) {
            if (line == "--") {
                all.push_back(current);
                current.clear();
            } else {
                current.push_back(line);
            }
        }
        return all;
    }

private:
    TempDir m_dir;
    std::filesystem::path m_log;
    ScopedEnv m_path_env;
};

}  // namespace orvel::test
