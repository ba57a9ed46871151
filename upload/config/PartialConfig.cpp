/*
 * Works out the staging folder of hidden partials as a path, makes it or checks it on disk, and
 * reads durations. ResolvePartialFolder has to run first, since PreparePartialFolder and
 * CheckPartialFolder use the root.PartialFolder it sets. Errors about the folder are built by
 * FolderError, which puts the key and the value in force, the default included, before the reason.
 */
#include "upload/config/PartialConfig.h"

#include <cctype>

#include "upload/base/Error.h"
#include "upload/base/Text.h"
#include "upload/config/SettingsTable.h"
#include "upload/files/PathResolver.h"
#include "upload/files/PosixFile.h"

namespace upload {

namespace {

constexpr const char* kKey = "PartialFolder";

// The folder as the settings name it, the default when blank.
std::string FolderValue(const TSettings& settings) {
  const std::string& value = settings[kKey];
  return Trim(value).empty() ? SettingsTable()[*FindSetting(kKey)].Default : value;
}

TError FolderError(const TSettings& settings, const std::string& message) {
  return TError(std::string(kKey) + " '" + FolderValue(settings) + "': " + message);
}

}  // namespace

std::int64_t ParseDuration(std::string_view text) {
  text = Trim(text);
  if (text.empty()) throw TError("not a duration (digits, then s, m, h or d)");
  // A factor of 0 marks a last character that is no unit: "90m" loses its suffix and gives 90 * 60
  // = 5400, while "3600" keeps all its digits and gets the factor 1.
  std::int64_t factor = 1;
  switch (std::tolower(static_cast<unsigned char>(text.back()))) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    default: factor = 0; break;
  }
  if (factor != 0)
    text.remove_suffix(1);
  else
    factor = 1;
  // At most 12 digits keep value below 10^12, so the loop cannot overflow.
  if (text.empty() || text.size() > 12) throw TError("not a duration (digits, then s, m, h or d)");
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') throw TError("not a duration (digits, then s, m, h or d)");
    value = value * 10 + (c - '0');
  }
  // Results are capped at 2^40 seconds; with d that allows 12725829 and refuses 12725830.
  if (value > (std::int64_t{1} << 40) / factor) throw TError("too long");
  return value * factor;
}

void ResolvePartialFolder(const TSettings& settings, TUploadRoot& root) {
  if (!root.Hidden()) {
    root.PartialFolder.clear();
    return;
  }
  // For a root of /srv/up both /srv/up and /srv are refused below. The slash added to the prefix
  // keeps /srv/u from counting as a parent, and "/" has its own test because adding a slash to it
  // gives "//".
  const std::string value = FolderValue(settings);
  // Canonical as the root is, so that the two compare.
  const std::string folder = ResolvedPath(value[0] == '/' ? value : root.Path + "/" + value);
  // The root inside the staging folder would make every upload a partial.
  if (folder == root.Path || root.Path.starts_with(folder + "/") || folder == "/")
    throw FolderError(settings, "is the upload root or holds it (" + folder + ")");
  if (IsSystemFolder(folder))
    throw FolderError(settings, "is inside a system folder (" + folder + ")");
  root.PartialFolder = folder;
}

void PreparePartialFolder(const TSettings& settings, const TUploadRoot& root) {
  if (!root.Hidden()) return;
  try {
    posixfs::MakeDirectoryTree(root.PartialFolder, 0750);
  } catch (const TError& error) {
    throw FolderError(settings, error.what());
  }
  try {
    // The rename is tried between the real folders, so the staging folder has to be made before
    // this.
    posixfs::ProbeRenameBetween(root.PartialFolder, root.Path);
  } catch (const TError& error) {
    throw FolderError(settings, std::string(error.what()) +
                                    " (the staging folder must be on the upload root's file "
                                    "system, so that one rename moves an upload into place)");
  }
}

void CheckPartialFolder(const TSettings& settings, const TUploadRoot& root) {
  if (!root.Hidden()) return;
  try {
    if (posixfs::IsDirectory(root.PartialFolder.c_str()))
      posixfs::ProbeWritableDirectory(root.PartialFolder);
    else
      posixfs::CheckCreatableDirectory(root.PartialFolder);
    // This throw lands in the catch below, which adds the key and the value like for the probes
    // above.
    if (posixfs::DeviceOf(root.PartialFolder) != posixfs::DeviceOf(root.Path))
      throw TError("is not on the upload root's file system (" + root.Path +
                   "): a rename must move an upload into place");
  } catch (const TError& error) {
    throw FolderError(settings, error.what());
  }
}

}  // namespace upload
