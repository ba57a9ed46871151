// The settings file, config.ini, section "ServerConfig". The one module that
// reads and writes it, for the headless server and the window alike. Keys it
// does not know are kept as they are when it writes the file. Plain functions;
// any thread, one caller at a time per file.
#pragma once

#include <string>

#include "upload/Packet.h"
#include "upload/UploadTree.h"

namespace upload {

inline constexpr const char* kConfigFileName = "config.ini";
inline constexpr const char* kConfigSection = "ServerConfig";
inline constexpr const char* kDefaultUploadRoot = "uploads";
inline constexpr const char* kDefaultCodePage = "GBK";

// The values as text, as the file holds them; missing keys hold the defaults.
struct TSettings {
  std::string ServerPort = std::to_string(kDefaultPort);
  std::string UploadRoot = kDefaultUploadRoot;
  std::string CodePage = kDefaultCodePage;
};

// config.ini beside the running executable.
std::string DefaultConfigPath();

// Reads the file; a missing file gives the defaults. Throws TError when the
// file exists but cannot be read.
TSettings LoadSettings(const std::string& configPath);

// Writes ServerPort, creating the file and the section when missing. Throws
// TError when the file cannot be written.
void SaveServerPort(const std::string& configPath, const std::string& portText);

// The text as an integer: optional blanks, an optional sign, decimal digits.
// Throws TError("'x' is not a valid integer value") otherwise.
int ParseInteger(const std::string& text);

// The upload root that the settings name: a relative UploadRoot is taken from
// the folder of configPath. Creates the folder when missing. Throws TError
// naming the key and the value when the code page is unknown or the folder
// cannot be created.
TUploadRoot PrepareUploadRoot(const TSettings& settings, const std::string& configPath);

}  // namespace upload
