// Runs the built tarvik-cli as a child process and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace tarvik::test {

struct CliResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs a program, feeding `input` to its standard input, and collects its output.
CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = {});

// The built tarvik-cli; `input` goes to its standard input.
CliResult RunCli(const std::vector<std::string>& args, const std::string& input = {});

// Path of a program built by this project, below the build folder.
std::string BuiltProgram(const std::string& relativePath);

} // namespace tarvik::test
