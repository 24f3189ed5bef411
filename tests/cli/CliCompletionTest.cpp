// The bash completion scripts as the shell runs them, against the built programs: what they offer
// comes from the programs, so a command or field added there shows up without touching them.
#include "support/CliRunner.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tarvik {
namespace {

struct Case {
    const char* script;   // below data/completion
    const char* function; // that the script registers
    const char* words;    // the command line so far, in bash words
    int cword;            // the word being completed
    const char* reply;    // what the completion offers, in order
};

TEST(CliCompletion, CommandsOptionsAndFieldNamesComeFromThePrograms) {
    const Case cases[] = {
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli se", 1, "set search"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli --profile /tmp/p qu", 3, "queue"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli --pro", 1, "--profile"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli set Server2Ho", 2, "Server2Hostname="},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli set Username=me Pass", 3, "Password="},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli set --stdin Passw", 3, "Password"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli set Password=x", 2, ""},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli get --q", 2, "--quiet"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli search --", 2, "--queue --json"},
        {"tarvik-cli", "_tarvik_cli", "tarvik-cli frobnicate --", 2, ""},
        {"tarvik-indexd", "_tarvik_indexd", "tarvik-indexd --db x.db re", 3, "remove-user resume-user"},
        {"tarvik-indexd", "_tarvik_indexd", "tarvik-indexd --db x.db scan --c", 4,
         "--ca-file --connections --compress"},
        {"tarvik-indexd", "_tarvik_indexd", "tarvik-indexd --db x.db api-key --", 4, "--renew"},
    };
    const auto programs = std::filesystem::path(test::BuiltProgram("src/tarvik-cli")).parent_path();
    for (const auto& c : cases) {
        const auto script = std::filesystem::path(TARVIK_SOURCE_DIR) / "data/completion" / c.script;
        const std::string shell = "PATH='" + programs.string() + "':$PATH; source '" + script.string() +
                                  "'; COMP_WORDS=(" + c.words + "); COMP_CWORD=" + std::to_string(c.cword) +
                                  "; " + c.function + "; echo \"${COMPREPLY[*]}\"";
        auto run = test::RunProgram("/bin/bash", {"-c", shell});
        EXPECT_EQ(run.exitCode, 0) << c.words << ": " << run.err;
        EXPECT_EQ(run.out, std::string(c.reply) + "\n") << c.words << "\n" << run.err;
    }
}

} // namespace
} // namespace tarvik
