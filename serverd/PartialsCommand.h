// upload-serverd --partials: the staged partial uploads of PartialUploads=hidden,
// read from the staging folder that the settings name, largest first, each
// with the client that last wrote it (its address, and its name when a
// certificate or a balancer named it; "-" or null for none): as a
// table for a terminal (its texts escaped as the event log escapes them), or
// with --json as one JSON object (its strings as JsonText.h writes them). Main
// thread; reads files only, so it needs no running server.
#pragma once

#include <optional>
#include <string>

namespace upload {

// Prints on standard output (exit 0), or why it cannot on standard error
// (exit 1: settings that do not parse, a staging folder that cannot be read).
// root overrides UploadRoot, as --root does.
int PrintPartials(const std::string& configPath, const std::optional<std::string>& root, bool json);

}  // namespace upload
