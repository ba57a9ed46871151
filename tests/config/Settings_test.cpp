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

namespace upload {
namespace {

using namespace testing_support;

// Text of blanks alone gives an empty string; without that test substr would be called with npos
// and throw. "\r" is in the set so that lines ending in CRLF compare equal. "\n" is not needed, as
// the caller has already split on it.
std::string Trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  const auto last = text.find_last_not_of(" \t\r");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The value of key in section as the file holds it, read line by line.
std::optional<std::string> IniValue(const std::string& text, const std::string& section,
                                    const std::string& key) {
  // Stays empty until the first header, so keys above it belong to no named section.
  std::string current;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline ends at the end of the text. start then moves past the size,
    // which ends the loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // The size test keeps a lone "[" from passing as both the opening and the closing bracket.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      current = line.substr(1, line.size() - 2);
    } else if (const auto equals = line.find('='); equals != std::string::npos) {
      // The line is split at its first '=', so a value may hold more of them, and both halves are
      // trimmed: "ServerPort = 0080" gives "0080". The first match in the section is returned, and
      // later duplicates are not looked at.
      if (current == section && Trim(line.substr(0, equals)) == key)
        return Trim(line.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// Members are initialised in the order they are declared, so FTemp has to come before the two
// paths built from it. FConfig is just a path: a test that wants a file there writes it.
class SettingsTest : public testing::Test {
 protected:
  TTempDir FTemp;
  const fs::path FDir = FTemp.Path();
  const std::string FConfig = (FDir / "config.ini").string();
};

// A missing file is not an error, and loading must not create one.
TEST_F(SettingsTest, MissingFileGivesTheDefaults) {
  const TSettings settings = LoadSettings(FConfig);
  EXPECT_EQ(settings.ServerPort, "60606");
  EXPECT_EQ(settings.UploadRoot, "uploads");
  EXPECT_EQ(settings.CodePage, "GBK");
  EXPECT_FALSE(fs::exists(FConfig));
}

// Defaults are for an absent file. Something that exists at the path but cannot be read as a file
// has to be reported, or the user's settings would be silently ignored.
TEST_F(SettingsTest, AFolderInPlaceOfTheFileCannotBeRead) {
  fs::create_directories(FDir / "config.ini");
  EXPECT_THROW(LoadSettings((FDir / "config.ini").string()), TError);
}

// The port stays text, so its leading zeros survive, while the blanks around '=' are dropped.
// CodePage stands under another section here, so the default GBK remains.
TEST_F(SettingsTest, ReadsStoredValuesOfItsSectionOnly) {
  WriteFile(FConfig,
            "[Other]\nServerPort=1\nCodePage=UTF-8\n"
            "[ServerConfig]\nServerPort = 0080\nUploadRoot=/srv/uploads\n");
  const TSettings settings = LoadSettings(FConfig);
  EXPECT_EQ(settings.ServerPort, "0080");
  EXPECT_EQ(settings.UploadRoot, "/srv/uploads");
  EXPECT_EQ(settings.CodePage, "GBK");
}

// Covers two starting points: no file at all, and a file that has another section but not
// ServerConfig.
TEST_F(SettingsTest, SaveServerPortCreatesFileAndSection) {
  SaveServerPort(FConfig, "0080");
  EXPECT_EQ(IniValue(ReadFile(FConfig), "ServerConfig", "ServerPort"), "0080");
  EXPECT_EQ(LoadSettings(FConfig).ServerPort, "0080");

  WriteFile(FConfig, "[Other]\nKey=v\n");
  SaveServerPort(FConfig, "7000");
  const std::string text = ReadFile(FConfig);
  EXPECT_EQ(IniValue(text, "ServerConfig", "ServerPort"), "7000");
  EXPECT_EQ(IniValue(text, "Other", "Key"), "v");
}

// Saving changes one key of one section. Keys the program does not know, a key of the same name in
// another section and bytes that are not valid UTF-8 all have to come through unchanged.
TEST_F(SettingsTest, SaveServerPortKeepsOtherKeysAndSections) {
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

TEST_F(SettingsTest, SaveServerPortThrowsWhenTheFileCannotBeWritten) {
  // The parent folder does not exist, and saving does not create it.
  EXPECT_THROW(SaveServerPort((FDir / "missing" / "config.ini").string(), "1"), TError);
  WriteFile(FDir / "file", "x");
  // Here the parent is an ordinary file, which must keep its content after the failed save.
  EXPECT_THROW(SaveServerPort((FDir / "file" / "config.ini").string(), "1"), TError);
  EXPECT_EQ(ReadFile(FDir / "file"), "x");
}

// Blanks around the number, a sign and leading zeros are accepted. "0080" is 80, so a leading zero
// does not mean octal. The last two cases are the two ends of int.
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
    // Catching here reports the text that was refused and lets the remaining cases run.
    try {
      EXPECT_EQ(ParseInteger(c.Text), c.Value) << c.Text;
    } catch (const TError& error) {
      ADD_FAILURE() << "'" << c.Text << "': " << error.what();
    }
  }
}

// "2147483648" and "-2147483649" lie one step outside int and must be refused, not wrapped or
// clamped. A sign needs a digit directly after it, and nothing but blanks may follow the number.
TEST(ParseInteger, RefusesOtherText) {
  for (const char* text : {"", " ", "abc", "12a", "1 2", "+", "-", "+ ", "- ", "+-1", "99999999999",
                           "2147483648", "-2147483649", "1.5"}) {
    try {
      const int value = ParseInteger(text);
      ADD_FAILURE() << "'" << text << "' gave " << value;
    } catch (const TError& error) {
      // The message quotes the input untrimmed, so a single blank appears as ' '.
      EXPECT_EQ(error.what(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

// A relative root is resolved against the folder of the config file, not the working directory.
// Missing parents are created too, and the trailing slash is dropped from the stored path.
TEST_F(SettingsTest, RelativeUploadRootLiesBesideTheConfigFile) {
  TSettings settings;
  settings.UploadRoot = "data/up/";
  const TUploadRoot root = PrepareUploadRoot(settings, FConfig);
  EXPECT_EQ(fs::path(root.Path), FDir / "data" / "up");
  EXPECT_TRUE(fs::is_directory(FDir / "data" / "up"));
  EXPECT_EQ(root.CodePage, TCodePage::Gbk);

  // Already there: taken as it is.
  WriteFile(FDir / "data" / "up" / "kept", "x");
  // Preparing the same root again must give the same path and leave the files in it alone, since
  // this happens at each start.
  EXPECT_EQ(PrepareUploadRoot(settings, FConfig).Path, root.Path);
  EXPECT_EQ(ReadFile(FDir / "data" / "up" / "kept"), "x");
}

// The config path lies in a folder that does not exist, which shows that preparing an absolute
// root neither needs that folder nor creates it.
TEST_F(SettingsTest, AbsoluteUploadRootIsUsedAsItStands) {
  TSettings settings;
  settings.UploadRoot = (FDir / "abs" / "root").string() + "/";
  const TUploadRoot root = PrepareUploadRoot(settings, (FDir / "etc" / "config.ini").string());
  EXPECT_EQ(root.Path, (FDir / "abs" / "root").string());
  EXPECT_TRUE(fs::is_directory(root.Path));
  EXPECT_FALSE(fs::exists(FDir / "etc"));
}

// Names are matched without regard to case, and a CP number is accepted as another name for the
// same page: "GBK", "gbk" and "CP936" give one result.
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
    settings.CodePage = c.Name;
    EXPECT_EQ(PrepareUploadRoot(settings, FConfig).CodePage, c.CodePage) << c.Name;
  }
}

// An empty name is an error, although an absent key means GBK. "GBK2" shows that the whole name
// has to match, not just its beginning.
TEST_F(SettingsTest, UnknownCodePageIsNamedInTheError) {
  for (const char* name : {"KOI8-R", "", "GBK2"}) {
    TSettings settings;
    settings.CodePage = name;
    try {
      PrepareUploadRoot(settings, FConfig);
      ADD_FAILURE() << "'" << name << "' accepted";
    } catch (const TError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("CodePage"), std::string::npos) << message;
      EXPECT_NE(message.find("'" + std::string(name) + "'"), std::string::npos) << message;
    }
  }
}

// The three values fail in different ways: a relative path that goes through a file, a root that
// is itself a file, and an absolute path through a file.
TEST_F(SettingsTest, UncreatableUploadRootIsNamedInTheError) {
  WriteFile(FDir / "blocker", "a file");
  for (const std::string& value : {std::string("blocker/uploads"), std::string("blocker"),
                                   (FDir / "blocker" / "x").string()}) {
    TSettings settings;
    settings.UploadRoot = value;
    try {
      PrepareUploadRoot(settings, FConfig);
      ADD_FAILURE() << "'" << value << "' accepted";
    } catch (const TError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find("UploadRoot"), std::string::npos) << message;
      // The message has to hold the value as the user wrote it, so that it can be found in
      // config.ini.
      EXPECT_NE(message.find(value), std::string::npos) << message;
    }
  }
  EXPECT_EQ(ReadFile(FDir / "blocker"), "a file");
}

// Goes through LoadSettings with no file present, so it covers the defaults together with their
// parsing.
TEST_F(SettingsTest, LogAndHookSettingsDefaultToTodaysBehaviour) {
  const TLogSettings logs = PrepareLogSettings(LoadSettings(FConfig), FConfig);
  EXPECT_EQ(logs.Level, TLogLevel::Info);
  EXPECT_EQ(logs.TransferLogPath, "");
  EXPECT_TRUE(logs.HookCommand.empty());
  EXPECT_EQ(logs.HookJobs, 2);
  EXPECT_EQ(logs.HookTimeoutSeconds, 300);
}

// The relative log path is resolved beside the config file, as the upload root is. The quoted
// "--mode fast" reaches the hook as one argument, without its quotes.
TEST_F(SettingsTest, ReadsLogAndHookSettings) {
  WriteFile(FConfig,
            "[ServerConfig]\nLogLevel=debug\nTransferLog=logs/xferlog\n"
            "UploadHook=/usr/local/bin/scan \"--mode fast\" -q\nUploadHookJobs=4\n"
            "UploadHookTimeout=60\n");
  const TLogSettings logs = PrepareLogSettings(LoadSettings(FConfig), FConfig);
  EXPECT_EQ(logs.Level, TLogLevel::Debug);
  EXPECT_EQ(logs.TransferLogPath, (FDir / "logs" / "xferlog").string());
  EXPECT_EQ(logs.HookCommand,
            (std::vector<std::string>{"/usr/local/bin/scan", "--mode fast", "-q"}));
  EXPECT_EQ(logs.HookJobs, 4);
  EXPECT_EQ(logs.HookTimeoutSeconds, 60);
}

// The job count is refused at 0 and at 65, so it has bounds on both sides. The timeout takes a
// plain number: "5s" is an error here, although PartialExpiry accepts such suffixes. The hook
// value fails because its quote is never closed.
TEST_F(SettingsTest, LogAndHookValuesThatDoNotParseNameTheirKey) {
  struct {
    std::string TSettings::*Field;
    const char* Value;
    const char* Key;
  } cases[] = {
      {&TSettings::LogLevel, "verbose", "LogLevel"},
      {&TSettings::UploadHook, "/bin/hook \"open", "UploadHook"},
      {&TSettings::UploadHookJobs, "0", "UploadHookJobs"},
      {&TSettings::UploadHookJobs, "65", "UploadHookJobs"},
      {&TSettings::UploadHookJobs, "two", "UploadHookJobs"},
      {&TSettings::UploadHookTimeout, "0", "UploadHookTimeout"},
      {&TSettings::UploadHookTimeout, "5s", "UploadHookTimeout"},
  };
  for (const auto& c : cases) {
    TSettings settings;
    // The settings are new for each case, so one bad value cannot hide behind another.
    settings.*c.Field = c.Value;
    try {
      PrepareLogSettings(settings, FConfig);
      ADD_FAILURE() << c.Key << "=" << c.Value << " accepted";
    } catch (const TError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.Key), std::string::npos) << message;
      EXPECT_NE(message.find(c.Value), std::string::npos) << message;
    }
  }
}

// The window's settings file beside a program whose folder is the user's, or
// that has one.
TEST_F(SettingsTest, WindowConfigStaysBesideTheProgramInItsOwnFolder) {
  const std::string beside = FConfig;
  EXPECT_FALSE(fs::exists(beside));
  // The folder is writable and has no config.ini yet, so the path beside the program is chosen and
  // the XDG and home folders are not used.
  TWindowConfig chosen = WindowConfigPath(FDir.string(), "/xdg", "/home/u");
  EXPECT_EQ(chosen.Path, beside);
  EXPECT_FALSE(chosen.PerUser);

  // A read-only folder with a config.ini (a portable copy), root or not.
  WriteFile(beside, "[ServerConfig]\nServerPort=7000\n");
  // Mode 0555 takes away the right to write. The existing config.ini decides before that matters,
  // so the result is the same for root, whom the mode does not stop.
  ASSERT_EQ(chmod(FDir.c_str(), 0555), 0);
  chosen = WindowConfigPath(FDir.string(), "/xdg", "/home/u");
  // The mode is restored before the expectations, so the temporary folder can be removed however
  // they turn out.
  chmod(FDir.c_str(), 0755);
  EXPECT_EQ(chosen.Path, beside);
  EXPECT_FALSE(chosen.PerUser);
}

// With no config.ini in the folder and no right to create one, the choice falls to the user's own
// file under the XDG folder.
TEST_F(SettingsTest, WindowConfigLeavesAReadOnlyProgramFolder) {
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
  // An absolute XDG_CONFIG_HOME comes first, with trailing slashes dropped. If it is unset, empty
  // or relative, HOME followed by "/.config" is used. HOME has to be absolute as well: "home/u" or
  // an empty one leaves nowhere to put the file, which is an error.
  const std::string perUser = "/upload-server/config.ini";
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
    // The null checks are needed because adding a null char pointer to a std::string is undefined.
    SCOPED_TRACE(std::string(c.Folder) + " XDG_CONFIG_HOME=" + (c.Xdg ? c.Xdg : "(unset)") +
                 " HOME=" + (c.Home ? c.Home : "(unset)"));
    // A config.ini in the folder would be chosen over the user's file, so the expected path would
    // not hold on such a machine.
    if (fs::exists(std::string(c.Folder) + "/config.ini")) continue;  // a portable copy there
    if (c.Expected.empty()) {
      try {
        WindowConfigPath(c.Folder, c.Xdg, c.Home);
        ADD_FAILURE() << "no error";
      } catch (const TError& error) {
        const std::string text = error.what();
        // The message has to name the folder that was ruled out, the variable that would help and
        // the option that avoids the question.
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
  // Folders are compared by whole components, so "/usrx/bin" does not count as inside /usr, nor
  // "/optional" as inside /opt. Beside says whether a config.ini lies next to the program; it is
  // passed in, so the cases do not depend on the disk. When true it wins even in a system folder.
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

// The path is normalised before it is judged, so "/srv/../opt/x" is caught as /opt/x, while the
// message still quotes it as written.
TEST_F(SettingsTest, NoRootOrLogInsideASystemFolder) {
  const struct {
    std::string Key, Value;
  } cases[] = {{"UploadRoot", "/usr/sbin/uploads"},
               {"UploadRoot", "/srv/../opt/x"},
               {"TransferLog", "/usr/lib/xferlog"},
               {"UploadHookFailures", "/bin/failures"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Key + "=" + c.Value);
    WriteFile(FConfig, "[ServerConfig]\n" + c.Key + "=" + c.Value + "\n");
    const TSettings settings = LoadSettings(FConfig);
    try {
      // The key decides which function has to refuse the value: the root is checked by one, the
      // log and hook paths by the other.
      if (c.Key == "UploadRoot")
        PrepareUploadRoot(settings, FConfig);
      else
        PrepareLogSettings(settings, FConfig);
      ADD_FAILURE() << "no error";
    } catch (const TError& error) {
      EXPECT_EQ(std::string(error.what())
                    .rfind(c.Key + " '" + c.Value + "' is inside a system folder", 0),
                0u)
          << error.what();
    }
  }
  // The refusal has to come before any folder is created, which matters when the tests run as
  // root.
  EXPECT_FALSE(fs::exists("/usr/sbin/uploads"));
}

TEST(SplitCommand, BlanksSeparateAndDoubleQuotesGroup) {
  using TWords = std::vector<std::string>;
  // An empty command gives an empty list, which differs from the nullopt of a command that cannot
  // be split.
  EXPECT_EQ(SplitCommand(""), TWords{});
  EXPECT_EQ(SplitCommand("  /bin/x  a\tb "), (TWords{"/bin/x", "a", "b"}));
  // Quotes group but do not end a word: x"y z"w is the single word "xy zw", and "" on its own is
  // an empty argument.
  EXPECT_EQ(SplitCommand("\"/opt/my hook\" \"\" x\"y z\"w"), (TWords{"/opt/my hook", "", "xy zw"}));
  // No shell is imitated: "$(", ";" and single quotes are ordinary characters, and the blanks
  // inside them still separate words.
  EXPECT_EQ(SplitCommand("$(rm -rf /) ';'"), (TWords{"$(rm", "-rf", "/)", "';'"}));
  EXPECT_EQ(SplitCommand("a \"b"), std::nullopt);
}

}  // namespace
}  // namespace upload
