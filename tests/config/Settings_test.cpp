// config.ini: reading, writing the port, and preparing the upload root.
#include "upload/config/Settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/Files.h"
#include "upload/base/Error.h"
#include "upload/config/ServerConfig.h"

namespace upload {
namespace {

using namespace testing_support;

// Checks how config.ini is read and rewritten, and what the start makes of its values.
// ReadConfigFile returns settings along with the problems found, LoadSettings throws on a key
// given twice, and SaveServerPort edits one value in place; PrepareUploadRoot and
// ValidServerConfig then turn settings into folders and typed values. Further tests cover which
// config file a program picks, number parsing and the splitting of a hook command. The helpers at
// the top look values up without the program's own reader, so a saved file is judged independently
// of it.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The value of key in section as the file holds it, read line by line.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  // Empty until the first header, so a key before every section does not match a named one.
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then lands one past the end
    // and the loop stops.
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // The size test comes first because front() and back() may not be called on an empty line.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
    } else if (const auto equals = line.find('='); equals != std::string::npos) {
      // The key is compared with its case, and the first match wins. The value is what follows the
      // first '=', so it may hold further ones.
      if (current == section && Trim(line.substr(0, equals)) == key)
        return Trim(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

class SettingsTest : public testing::Test {
 protected:
  // Has to stay the first member: members are initialised in the order they are declared, and the
  // two paths below are built from it. It creates only the folder; a test that wants a config file
  // writes one.
  TTempDir FTemp;
  const fs::path FDir = FTemp.Path();
  const std::string FConfig = (FDir / "config.ini").string();
};

TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  const TConfigFile file = ReadConfigFile(FConfig);
  EXPECT_EQ(file.Settings["ServerPort"], "60606");
  EXPECT_EQ(file.Settings["UploadRoot"], "uploads");
  EXPECT_EQ(file.Settings["CodePage"], "GBK");
  EXPECT_EQ(file.Settings.Line("ServerPort"), 0);
  EXPECT_TRUE(file.Problems.empty());
  EXPECT_FALSE(fs::exists(FConfig));
}

TEST_F(SettingsTest, OnlyARegularFileIsRead) {
  fs::create_directories(FDir / "folder");
  ASSERT_EQ(mkfifo((FDir / "fifo").c_str(), 0600), 0);
  // One byte over the limit, and all semicolons, so the content reads as a comment and only the
  // size is at fault.
  WriteFile(FDir / "large", std::string(kMaxConfigBytes + 1, ';'));
  // A FIFO with no writer is refused at once: nothing waits for one.
  for (const char* name : {"folder", "fifo", "large"}) {
    const std::string path = (FDir / name).string();
    EXPECT_THROW(ReadConfigFile(path), TError) << name;
    EXPECT_THROW(SaveServerPort(path, "1"), TError) << name;
  }
  // The save must not have put a regular file in the FIFO's place.
  EXPECT_TRUE(fs::is_fifo(FDir / "fifo"));
}

TEST_F(SettingsTest, ReadsStoredValuesOfItsSectionOnly) {
  WriteFile(FConfig,
            "[Other]\nServerPort=1\nCodePage=UTF-8\n"
            "[ServerConfig]\nServerPort = 0080\nUploadRoot=/srv/uploads\n");
  const TSettings settings = LoadSettings(FConfig);
  // The text is kept as written, leading zeros included; turning it into a number is a later step.
  EXPECT_EQ(settings["ServerPort"], "0080");
  EXPECT_EQ(settings.Line("ServerPort"), 5);
  EXPECT_EQ(settings["UploadRoot"], "/srv/uploads");
  // The CodePage line belongs to [Other], so the default stands.
  EXPECT_EQ(settings["CodePage"], "GBK");
}

// What a start ignores with a warning and --check-config refuses, each on its
// line; and a key given twice, which both refuse.
TEST_F(SettingsTest, TellsWhatIsNoSettingAndKeysGivenTwice) {
  WriteFile(FConfig,
            "\xEF\xBB\xBFServerPort=1\n"  // 1: before every section
            "; a comment\r\n"             // 2
            "[ServerConfig]\r\n"          // 3
            "  clientfolders = yes \n"    // 4: any case
            "ClientFolder=yes\n"          // 5: misspelt
            "Colour=blue\n"               // 6: nothing like it
            "UploadRoot /srv\n"           // 7: no '='
            "[Server\n"                   // 8: not closed
            "[Server]\rServerPort=2\r"    // 9, 10: another section's
            "[SERVERCONFIG]\n"            // 11
            "CLIENTFOLDERS=no\n"          // 12: again
            "Durability=none\n");         // 13
  const TConfigFile file = ReadConfigFile(FConfig);
  // The first of the two values is kept, together with its line number; the second shows up only
  // as a problem.
  EXPECT_EQ(file.Settings["ClientFolders"], "yes");
  EXPECT_EQ(file.Settings.Line("ClientFolders"), 4);
  EXPECT_EQ(file.Settings["Durability"], "none");
  EXPECT_EQ(file.Settings.Line("Durability"), 13);
  EXPECT_EQ(file.Settings["ServerPort"], "60606");  // neither line is in the section
  // In the order of the lines. An unknown key is named as the file spells it, a duplicate as the
  // settings table does: "CLIENTFOLDERS" is reported as ClientFolders. A line that is no KEY=VALUE
  // has no key at all.
  const struct {
    int Line;
    const char* Key;
    TProblemKind Kind;
    const char* Message;
  } expected[] = {
      {1, "ServerPort", TProblemKind::Unknown, "before every section"},
      {5, "ClientFolder", TProblemKind::Unknown, "unknown key (did you mean ClientFolders?)"},
      {6, "Colour", TProblemKind::Unknown, "unknown key"},
      {7, "", TProblemKind::Unknown, "'UploadRoot /srv' is no KEY=VALUE line"},
      {8, "", TProblemKind::Unknown, "'[Server' is no KEY=VALUE line"},
      {9, "[Server]", TProblemKind::Unknown, "unknown section"},
      {12, "ClientFolders", TProblemKind::Duplicate,
       "ClientFolders is given twice, on lines 4 and 12"},
  };
  // Must stop the test on a mismatch, as the loop indexes both lists together.
  ASSERT_EQ(file.Problems.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].Line);
    const TConfigProblem& problem = file.Problems[i];
    EXPECT_EQ(problem.Line, expected[i].Line);
    EXPECT_EQ(problem.Key, expected[i].Key);
    EXPECT_EQ(problem.Kind, expected[i].Kind);
    EXPECT_EQ(problem.Message.rfind(expected[i].Message, 0), 0u) << problem.Message;
  }
  EXPECT_EQ(FormatProblem(file.Problems[1], "config.ini"),
            "config.ini:5: ClientFolder: unknown key (did you mean ClientFolders?)");
  EXPECT_EQ(FormatProblem(file.Problems[3], "config.ini"),
            "config.ini:7: 'UploadRoot /srv' is no KEY=VALUE line nor a [section]");
  // Whoever reads the settings alone refuses the key given twice.
  try {
    LoadSettings(FConfig);
    ADD_FAILURE() << "a key given twice was read";
  } catch (const TConfigError& error) {
    EXPECT_EQ(error.Key(), "ClientFolders");
    EXPECT_EQ(error.Problem().Line, 12);
  }
}

TEST_F(SettingsTest, SaveServerPortCreatesFileAndSection) {
  SaveServerPort(FConfig, "0080");
  EXPECT_EQ(IniValue(ReadFile(FConfig), "ServerConfig", "ServerPort"), "0080");
  EXPECT_EQ(LoadSettings(FConfig)["ServerPort"], "0080");

  // The second half starts from a file that has another section only. The missing section must be
  // added without losing what is there.
  WriteFile(FConfig, "[Other]\nKey=v\n");
  SaveServerPort(FConfig, "7000");
  const std::string text = ReadFile(FConfig);
  EXPECT_EQ(IniValue(text, "ServerConfig", "ServerPort"), "7000");
  EXPECT_EQ(IniValue(text, "Other", "Key"), "v");
}

TEST_F(SettingsTest, SaveServerPortKeepsOtherKeysAndSections) {
  // ServerPort stands in both sections, so a save that looked for the key alone could change the
  // wrong one. Custom is no known setting and must survive all the same.
  WriteFile(FConfig,
            "[ServerConfig]\nServerPort=60606\nUploadRoot=/data\nCodePage=BIG5\nCustom=keep me\n"
            "[Other]\nServerPort=2\nName=\xD6\xD0\xCE\xC4\n");
  SaveServerPort(FConfig, "60607");

  const std::string text = ReadFile(FConfig);
  EXPECT_EQ(IniValue(text, "ServerConfig", "ServerPort"), "60607");
  EXPECT_EQ(IniValue(text, "ServerConfig", "UploadRoot"), "/data");
  EXPECT_EQ(IniValue(text, "ServerConfig", "CodePage"), "BIG5");
  EXPECT_EQ(IniValue(text, "ServerConfig", "Custom"), "keep me");
  EXPECT_EQ(IniValue(text, "Other", "ServerPort"), "2");
  EXPECT_EQ(IniValue(text, "Other", "Name"), "\xD6\xD0\xCE\xC4");  // bytes as they stood
}

// Only the value changes: comments, blanks, line ends, the case of the key
// and every other byte stay as they stood.
TEST_F(SettingsTest, SaveServerPortChangesOnlyItsValue) {
  // The old value runs to the end of its line, so "; old" goes with it, while the blank after '='
  // stays. A new key goes below the last key of its section, before the blank line that parts it
  // from the next, and takes the file's own line ends. A last line without a newline is closed
  // first, so the new text does not run into it.
  const struct {
    const char* Before;
    const char* After;
  } cases[] = {
      {"; notes\r\n[ServerConfig]\r\n serverport = 1 ; old\r\nCodePage=BIG5\r\n",
       "; notes\r\n[ServerConfig]\r\n serverport = 7001\r\nCodePage=BIG5\r\n"},
      {"[ServerConfig]\nServerPort=\n", "[ServerConfig]\nServerPort=7001\n"},
      {"[ServerConfig]\nCodePage=BIG5\n\n[Other]\nServerPort=2\n",
       "[ServerConfig]\nCodePage=BIG5\nServerPort=7001\n\n[Other]\nServerPort=2\n"},
      {"[ServerConfig]\nCodePage=BIG5", "[ServerConfig]\nCodePage=BIG5\nServerPort=7001\n"},
      {"[ServerConfig]\r\n", "[ServerConfig]\r\nServerPort=7001\r\n"},
      {"[Other]\nKey=v", "[Other]\nKey=v\n[ServerConfig]\nServerPort=7001\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Before);
    WriteFile(FConfig, c.Before);
    SaveServerPort(FConfig, "7001");
    // Compares every byte of the file, which a look-up through IniValue would not do.
    EXPECT_EQ(ReadFile(FConfig), c.After);
  }
}

TEST_F(SettingsTest, SaveServerPortRefusesAFileThatGivesItTwice) {
  const std::string text = "[ServerConfig]\nServerPort=1\nServerPort=2\n";
  WriteFile(FConfig, text);
  EXPECT_THROW(SaveServerPort(FConfig, "3"), TConfigError);
  // The refusal has to come before anything is written.
  EXPECT_EQ(ReadFile(FConfig), text);
}

// Both paths fail for root as well: one lies in a folder that does not exist, the other treats a
// regular file as a folder. Removing write permission would not stop root.
TEST_F(SettingsTest, SaveServerPortThrowsWhenTheFileCannotBeWritten) {
  EXPECT_THROW(SaveServerPort((FDir / "missing" / "config.ini").string(), "1"), TError);
  WriteFile(FDir / "file", "x");
  EXPECT_THROW(SaveServerPort((FDir / "file" / "config.ini").string(), "1"), TError);
  EXPECT_EQ(ReadFile(FDir / "file"), "x");
}

// "0080" gives 80, so a leading zero does not mean octal. The last two rows are the ends of the
// range of int.
TEST(ParseInteger, AcceptsSignedDecimalText) {
  const struct {
    const char* Text;
    int Value;
  } cases[] = {
      {"60606", 60606},
      {" 42 ", 42},
      {"+7", 7},
      {"-3", -3},
      {"0080", 80},
      {"0", 0},
      {"\t5", 5},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
  };
  for (const auto& c : cases) {
    // Caught inside the loop, so one refused text is reported by name and the remaining rows still
    // run.
    try {
      EXPECT_EQ(ParseInteger(c.Text), c.Value) << c.Text;
    } catch (const TError& error) {
      ADD_FAILURE() << "'" << c.Text << "': " << error.what();
    }
  }
}

// 2147483648 and -2147483649 lie one step outside int and must be refused, not wrapped or clamped.
// A sign needs digits right behind it, and only one sign is allowed.
TEST(ParseInteger, RefusesOtherText) {
  for (const char* text : {"", " ", "abc", "12a", "1 2", "+", "-", "+ ", "- ", "+-1", "99999999999",
                           "2147483648", "-2147483649", "1.5"}) {
    try {
      const int value = ParseInteger(text);
      ADD_FAILURE() << "'" << text << "' gave " << value;
    } catch (const TError& error) {
      // The message quotes the text as it was given, blanks included, so " " appears as ' ' and
      // not as ''.
      EXPECT_EQ(error.what(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

// Only the folder of the config path counts; the file itself does not exist here. The parent
// "data" is made along with "up", and the trailing slash is dropped.
TEST_F(SettingsTest, RelativeUploadRootLiesBesideTheConfigFile) {
  TSettings settings;
  settings.Set("UploadRoot", "data/up/");
  const TUploadRoot root = PrepareUploadRoot(settings, FConfig);
  EXPECT_EQ(fs::path(root.Path), FDir / "data" / "up");
  EXPECT_TRUE(fs::is_directory(FDir / "data" / "up"));
  EXPECT_EQ(root.CodePage, TCodePage::Gbk);

  // Already there: taken as it is.
  WriteFile(FDir / "data" / "up" / "kept", "x");
  // A second start on the same folder must give the same path and leave its contents alone.
  EXPECT_EQ(PrepareUploadRoot(settings, FConfig).Path, root.Path);
  EXPECT_EQ(ReadFile(FDir / "data" / "up" / "kept"), "x");
}

TEST_F(SettingsTest, AbsoluteUploadRootIsUsedAsItStands) {
  TSettings settings;
  settings.Set("UploadRoot", (FDir / "abs" / "root").string() + "/");
  // The config path points into a folder that does not exist. An absolute root does not need it,
  // and the last check shows that it was not made on the way.
  const TUploadRoot root = PrepareUploadRoot(settings, (FDir / "etc" / "config.ini").string());
  EXPECT_EQ(root.Path, (FDir / "abs" / "root").string());
  EXPECT_TRUE(fs::is_directory(root.Path));
  EXPECT_FALSE(fs::exists(FDir / "etc"));
}

// Names match in any case, and several have an alias, such as CP936 for GBK. Each row also
// prepares the default root; from the second row on that folder is already there.
TEST_F(SettingsTest, CodePageNames) {
  const struct {
    const char* Name;
    TCodePage CodePage;
  } cases[] = {
      {"GBK", TCodePage::Gbk},        {"CP936", TCodePage::Gbk},
      {"gbk", TCodePage::Gbk},        {"BIG5", TCodePage::Big5},
      {"CP950", TCodePage::Big5},     {"SHIFT_JIS", TCodePage::ShiftJis},
      {"CP932", TCodePage::ShiftJis}, {"CP949", TCodePage::Cp949},
      {"CP1252", TCodePage::Cp1252},  {"UTF-8", TCodePage::Utf8},
  };
  for (const auto& c : cases) {
    TSettings settings;
    settings.Set("CodePage", c.Name);
    EXPECT_EQ(PrepareUploadRoot(settings, FConfig).CodePage, c.CodePage) << c.Name;
  }
}

TEST_F(SettingsTest, UnknownCodePageIsNamedInTheError) {
  // A name set to empty is an error and does not mean the default, and "GBK2" shows that the whole
  // name has to match, not its start.
  for (const char* name : {"KOI8-R", "", "GBK2"}) {
    TSettings settings;
    settings.Set("CodePage", name);
    try {
      PrepareUploadRoot(settings, FConfig);
      ADD_FAILURE() << "'" << name << "' accepted";
    } catch (const TError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("CodePage"), std::string::npos) << message;
      // The quotes matter for the empty name: find("") would succeed on any message, while '' has
      // to be there.
      EXPECT_NE(message.find("'" + std::string(name) + "'"), std::string::npos) << message;
    }
  }
}

TEST_F(SettingsTest, UncreatableUploadRootIsNamedInTheError) {
  WriteFile(FDir / "blocker", "a file");
  // Two values need a folder inside a regular file and one names the file itself, so creation
  // fails whatever the user's rights are.
  for (const std::string& value : {std::string("blocker/uploads"), std::string("blocker"),
                                   (FDir / "blocker" / "x").string()}) {
    TSettings settings;
    settings.Set("UploadRoot", value);
    try {
      PrepareUploadRoot(settings, FConfig);
      ADD_FAILURE() << "'" << value << "' accepted";
    } catch (const TConfigError& error) {
      EXPECT_EQ(error.Key(), "UploadRoot");
      const std::string message = error.what();
      EXPECT_NE(message.find("UploadRoot"), std::string::npos) << message;
      EXPECT_NE(message.find(value), std::string::npos) << message;
    }
  }
  // The file in the way must not be removed or replaced to make room for the folder.
  EXPECT_EQ(ReadFile(FDir / "blocker"), "a file");
}

TEST_F(SettingsTest, LogAndHookSettingsDefaultToTodaysBehaviour) {
  // The config file does not exist, so these are the defaults after the full parse.
  const TLogSettings logs = ValidServerConfig(LoadSettings(FConfig), FConfig).Logs;
  EXPECT_EQ(logs.Level, TLogLevel::Info);
  EXPECT_EQ(logs.TransferLogPath, "");
  EXPECT_TRUE(logs.HookCommand.empty());
  EXPECT_EQ(logs.HookJobs, 2);
  EXPECT_EQ(logs.HookTimeoutSeconds, 300);
}

TEST_F(SettingsTest, ReadsLogAndHookSettings) {
  WriteFile(FConfig,
            "[ServerConfig]\nLogLevel=debug\nTransferLog=logs/xferlog\n"
            "UploadHook=/usr/local/bin/scan \"--mode fast\" -q\nUploadHookJobs=4\n"
            "UploadHookTimeout=60\n");
  const TLogSettings logs = ValidServerConfig(LoadSettings(FConfig), FConfig).Logs;
  EXPECT_EQ(logs.Level, TLogLevel::Debug);
  // A relative log path is resolved beside the config file, just as the upload root is.
  EXPECT_EQ(logs.TransferLogPath, (FDir / "logs" / "xferlog").string());
  // The quotes hold "--mode fast" together as one argument and are not part of it.
  EXPECT_EQ(logs.HookCommand,
            (std::vector<std::string>{"/usr/local/bin/scan", "--mode fast", "-q"}));
  EXPECT_EQ(logs.HookJobs, 4);
  EXPECT_EQ(logs.HookTimeoutSeconds, 60);
}

// UploadHookJobs is refused at 0 and at 65, so it is bounded at both ends. UploadHookTimeout takes
// a plain number of seconds: "5s" fails here, though PartialExpiry accepts such units.
TEST_F(SettingsTest, LogAndHookValuesThatDoNotParseNameTheirKey) {
  struct {
    const char* Key;
    const char* Value;
  } cases[] = {
      {"LogLevel", "verbose"},     {"UploadHook", "/bin/hook \"open"}, {"UploadHookJobs", "0"},
      {"UploadHookJobs", "65"},    {"UploadHookJobs", "two"},          {"UploadHookTimeout", "0"},
      {"UploadHookTimeout", "5s"},
  };
  for (const auto& c : cases) {
    TSettings settings;
    settings.Set(c.Key, c.Value);
    const TParsedConfig parsed = ParseServerConfig(settings, FConfig);
    // A count other than one stops the test before the first problem is read. It also shows that
    // the other keys, left at their defaults, add no problems.
    ASSERT_EQ(parsed.Problems.size(), 1u) << c.Key << "=" << c.Value;
    EXPECT_EQ(parsed.Problems[0].Key, c.Key);
    EXPECT_NE(parsed.Problems[0].Message.find(c.Value), std::string::npos)
        << parsed.Problems[0].Message;
  }
}

// The window's settings file beside a program whose folder is the user's, or
// that has one.
TEST_F(SettingsTest, WindowConfigStaysBesideTheProgramInItsOwnFolder) {
  const std::string beside = FConfig;
  EXPECT_FALSE(fs::exists(beside));
  // The folder is empty but writable, which is enough to keep the settings beside the program;
  // neither the XDG folder nor the home folder is used.
  TWindowConfig chosen = WindowConfigPath(FDir.string(), "/xdg", "/home/u");
  EXPECT_EQ(chosen.Path, beside);
  EXPECT_FALSE(chosen.PerUser);

  // A read-only folder with a config.ini (a portable copy), root or not.
  WriteFile(beside, "[ServerConfig]\nServerPort=7000\n");
  // Without write permission it is the existing file that decides. Root can write here regardless,
  // and for root the result is the same.
  ASSERT_EQ(chmod(FDir.c_str(), 0555), 0);
  chosen = WindowConfigPath(FDir.string(), "/xdg", "/home/u");
  // Restored before the checks, so the temporary folder can be emptied and removed however they
  // turn out.
  chmod(FDir.c_str(), 0755);
  EXPECT_EQ(chosen.Path, beside);
  EXPECT_FALSE(chosen.PerUser);
}

TEST_F(SettingsTest, WindowConfigLeavesAReadOnlyProgramFolder) {
  // Mode bits do not hold root back, so for root the folder would still count as writable and the
  // case would not arise.
  if (geteuid() == 0)
    GTEST_SKIP() << "root may write to any folder; the system-folder cases cover root";
  ASSERT_EQ(chmod(FDir.c_str(), 0555), 0);
  const TWindowConfig chosen = WindowConfigPath(FDir.string(), "/xdg", "/home/u");
  chmod(FDir.c_str(), 0755);
  EXPECT_EQ(chosen.Path, "/xdg/upload-server/config.ini");
  EXPECT_TRUE(chosen.PerUser);
}

// A program installed in a system folder, as root or not: the environment decides.
TEST(WindowConfigPath, AProgramInASystemFolderUsesTheUsersOwnFile) {
  const std::string perUser = "/upload-server/config.ini";
  // An XDG folder that is unset, empty or relative is passed over for .config in the home folder:
  // "xdg" with /home/u gives /home/u/.config. Trailing slashes are dropped. A home folder that is
  // unset, empty or relative leaves nothing to use, and that is an error.
  const struct {
    const char* Folder;
    const char* Xdg;
    const char* Home;
    std::string Expected;  // empty: an error
  } cases[] = {
      {"/usr/bin", "/xdg", "/home/u", "/xdg" + perUser},
      {"/usr/lib/upload-server-test", "/xdg//", nullptr, "/xdg" + perUser},
      {"/opt/upload-server", nullptr, "/home/u", "/home/u/.config" + perUser},
      {"/bin", "", "/home/u/", "/home/u/.config" + perUser},
      {"/usr/local/bin", "xdg", "/home/u", "/home/u/.config" + perUser},
      {"/sbin", nullptr, nullptr, ""},
      {"/usr/bin", "xdg", "", ""},
      {"/usr/bin", nullptr, "home/u", ""},
  };
  for (const auto& c : cases) {
    // A null pointer may not be added to a std::string, so unset variables are spelled out for the
    // trace.
    SCOPED_TRACE(std::string(c.Folder) + " XDG_CONFIG_HOME=" + (c.Xdg ? c.Xdg : "(unset)") +
                 " HOME=" + (c.Home ? c.Home : "(unset)"));
    if (fs::exists(std::string(c.Folder) + "/config.ini")) continue;  // a portable copy there
    if (c.Expected.empty()) {
      try {
        WindowConfigPath(c.Folder, c.Xdg, c.Home);
        ADD_FAILURE() << "no error";
      } catch (const TError& error) {
        const std::string text = error.what();
        // The error has to name the program's folder and both ways out: setting HOME or passing
        // --config.
        EXPECT_NE(text.find(c.Folder), std::string::npos) << text;
        EXPECT_NE(text.find("HOME"), std::string::npos) << text;
        EXPECT_NE(text.find("--config"), std::string::npos) << text;
      }
    } else {
      const TWindowConfig chosen = WindowConfigPath(c.Folder, c.Xdg, c.Home);
      EXPECT_EQ(chosen.Path, c.Expected);
      EXPECT_TRUE(chosen.PerUser);
    }
  }
}

// upload-serverd without --config: the installed daemon reads /etc, a copy
// anywhere else (the build tree) the file beside it.
TEST(ServerdConfigPath, TheInstalledDaemonReadsEtc) {
  // Beside says whether a config.ini stands next to the program, and it wins even in a system
  // folder. Folders are compared by whole names, so /usrx/bin and /optional are not taken for /usr
  // and /opt. "/usr/sbin/../lib/x" comes to /usr/lib/x, still a system folder.
  const struct {
    const char* Folder;
    bool Beside;
    std::string Expected;
  } cases[] = {
      {"/usr/sbin", false, kInstalledConfigPath},
      {"/usr/local/sbin", false, kInstalledConfigPath},
      {"/opt/upload-server/bin", false, kInstalledConfigPath},
      {"/sbin", false, kInstalledConfigPath},
      {"/usr/sbin/../lib/x", false, kInstalledConfigPath},
      {"/usr/sbin", true, "/usr/sbin/config.ini"},  // an operator put one there
      {"/srv/app", false, "/srv/app/config.ini"},
      {"/home/u/build/release", false, "/home/u/build/release/config.ini"},
      {"/usrx/bin", false, "/usrx/bin/config.ini"},
      {"/optional", false, "/optional/config.ini"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ServerdConfigPath(c.Folder, c.Beside), c.Expected) << c.Folder << " " << c.Beside;
}

TEST_F(SettingsTest, NoRootOrLogInsideASystemFolder) {
  // "/srv/../opt/x" starts outside the system folders but comes to /opt/x, so the check must work
  // on the path with its ".." resolved. The message still quotes the value as written.
  const struct {
    std::string Key, Value;
  } cases[] = {{"UploadRoot", "/usr/sbin/uploads"},
               {"UploadRoot", "/srv/../opt/x"},
               {"TransferLog", "/usr/lib/xferlog"},
               {"UploadHookFailures", "/bin/failures"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + "=" + c.Value);
    WriteFile(FConfig, "[ServerConfig]\n" + c.Key + "=" + c.Value + "\n");
    const TParsedConfig parsed = ParseServerConfig(LoadSettings(FConfig), FConfig);
    ASSERT_EQ(parsed.Problems.size(), 1u);
    EXPECT_EQ(parsed.Problems[0].Key, c.Key);
    EXPECT_EQ(parsed.Problems[0].Line, 2);
    EXPECT_EQ(
        parsed.Problems[0].Message.rfind(c.Key + " '" + c.Value + "' is inside a system folder", 0),
        0u)
        << parsed.Problems[0].Message;
  }
  // Parsing alone must not create the folder it refuses.
  EXPECT_FALSE(fs::exists("/usr/sbin/uploads"));
}

TEST(SplitCommand, BlanksSeparateAndDoubleQuotesGroup) {
  using TWords = std::vector<std::string>;
  EXPECT_EQ(SplitCommand(""), TWords{});
  EXPECT_EQ(SplitCommand("  /bin/x  a\tb "), (TWords{"/bin/x", "a", "b"}));
  // An empty pair of quotes is a word of its own, and quotes inside a word join it to its
  // neighbours: x"y z"w becomes "xy zw".
  EXPECT_EQ(SplitCommand("\"/opt/my hook\" \"\" x\"y z\"w"), (TWords{"/opt/my hook", "", "xy zw"}));
  // No shell is involved: $, parentheses, semicolons and single quotes are ordinary characters,
  // and only blanks split the text.
  EXPECT_EQ(SplitCommand("$(rm -rf /) ';'"), (TWords{"$(rm", "-rf", "/)", "';'"}));
  // An unclosed quote gives no result at all, which callers can tell from the empty list that an
  // empty command gives.
  EXPECT_EQ(SplitCommand("a \"b"), std::nullopt);
}

}  // namespace
}  // namespace upload
