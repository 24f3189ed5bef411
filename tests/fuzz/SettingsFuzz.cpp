// The settings file and its cipher. The input is the file: it must read, keep every byte it is
// not asked to change, and after a save read back as the same settings. The input is also tried
// as a stored credential, and enciphered and read back.
#include "FuzzInput.h"

#include "core/settings/IniFile.h"
#include "core/settings/Settings.h"
#include "core/settings/SettingsCipher.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <sstream>

using namespace tarvik;

namespace {

std::string Describe(const Settings& s) {
    std::ostringstream out;
    out << s.Username << '\0' << s.Password << '\0' << s.DownloadDirectory << '\0' << s.RegisterNZB
        << s.WindowMaximized << ' ' << s.WindowTop << ' ' << s.WindowLeft << ' ' << s.WindowWidth << ' '
        << s.WindowHeight << ' ' << s.PanelHeight << ' ' << s.Grid1SubjectWidth << ' '
        << s.Grid1NewsGroupsWidth << ' ' << s.Grid1FileSizeWidth << ' ' << s.Grid1DateWidth << ' '
        << s.Grid1ImageWidth << ' ' << s.Grid2SubjectWidth << ' ' << s.Grid2FileSizeWidth << ' '
        << s.Grid2ProgessWidth << ' ' << s.Grid2ServerWidth << ' ' << s.Grid2NewsGroupsWidth << ' '
        << s.Grid2StatusWidth << ' ' << s.Grid2FilenameWidth << ' ' << s.ServiceURL << '\0';
    for (const auto& server : s.Servers)
        out << server.Hostname << '\0' << server.Auth << server.Connect << ' ' << server.Username << '\0'
            << server.Password << '\0' << server.Port << server.SSL << server.CAFile << '\0';
    return out.str();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "check failed: %s\n", what.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    IniFile ini = IniFile::Parse(text);
    if (ini.text() != text)
        Fail("the INI reader changed bytes it was not asked to change");
    (void)ini.value("TarvikSettings", "Username");
    try {
        ini.setValue("NewsgroupServer2", "Hostname", "news.example.net");
    } catch (const std::invalid_argument&) {
        Fail("a plain value was refused");
    }
    if (IniFile::Parse(ini.text()).value("NewsgroupServer2", "Hostname") != "news.example.net")
        Fail("a value set was not read back");

    static const SettingsCipher cipher;
    (void)cipher.decipher(text);
    if (cipher.decipher(cipher.encipher(text)) != text)
        Fail("an enciphered credential did not read back");

    const auto& root = fuzz::FuzzRoot();
    auto path = root / "tarvik.INI";
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    try {
        SettingsStore first(path);
        first.SaveSettings();
        SettingsStore second(path);
        if (Describe(first.settings()) != Describe(second.settings()))
            Fail("saved settings read back differently");
    } catch (const std::exception& error) {
        // Every text that loads must save: a refusal here would be a user's lost settings.
        Fail(std::string("settings that loaded could not be saved: ") + error.what());
    }
    return 0;
}
