/*
 * Turns the command line into a TClientOptions with CLI11. Most arguments are bound straight to
 * fields of options, while the window, protocol, compression and code page arrive as text in local
 * strings and are converted after the parse. Checks on a single value run inside CLI11, and checks
 * that need the finished parse follow it and throw the same kind of error, so both leave through
 * one catch block. The conversions at the end rely on those checks having passed.
 */
#include "client/ClientOptions.h"

#include <CLI/CLI.hpp>

#include "client/WindowControl.h"
#include "upload/base/Version.h"

namespace upload::client {

namespace {
// Gives nothing for text that is not a window size. The limit of three digits comes before
// std::stoul, so that neither a sign, a letter nor an overflow can make it throw. "016" gives 16,
// while "0", "+8" and "1000" give nothing.
std::optional<unsigned> ParseWindow(const std::string& text) {
  if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned value = static_cast<unsigned>(std::stoul(text));
  if (value < 1 || value > kMaxWindow) return std::nullopt;
  return value;
}
}  // namespace

std::optional<int> ParseClientOptions(int argc, char** argv, TClientOptions& options) {
  CLI::App app{
      "Uploads files to an upload server. An interrupted upload continues where the "
      "server stopped when the same command runs again."};
  app.name("upload-client");
  app.set_version_flag("--version", "upload-client " UPLOAD_VERSION,
                       "print the program's version and exit");
  // These four strings start with the values that stand when their options are not given. CLI11
  // checks what the user types, not these defaults, so a changed default must itself be one that
  // the conversions after the parse accept.
  std::string codePage = "GBK";
  std::string window = "auto";
  std::string protocol = "auto";
  // Left empty, it means that --compress was not given; the flag itself puts "auto" here.
  std::string compress;
  app.add_option("--host", options.Host, "server name, IPv4 or IPv6 address (default 127.0.0.1)");
  app.add_option("--port", options.Port,
                 "server port (default " + std::to_string(kDefaultPort) + ")")
      ->check(CLI::Range(1, 65535));
  app.add_option("--dir", options.Dir,
                 "folder on the server, as a Windows path such as D:\\incoming\\ "
                 "(a missing trailing \\ is added)");
  CLI::Option* as =
      app.add_option("--as", options.As, "name of the file on the server (default: its own name)");
  app.add_flag("--restart", options.Restart,
               "rewrite a shorter file on the server from its start instead of continuing it");
  app.add_flag("--keep", options.Keep,
               "keep a file on the server that is at least as long: upload to name(n).ext");
  // The braces give the value of a plain --compress. Being a flag, it takes another value only
  // with an equals sign: in "--compress zlib" the word zlib would count as a FILE.
  app.add_flag("--compress{auto}", compress,
               "send each file compressed: as one zstd frame where the server takes zstd, as one "
               "zlib stream otherwise; --compress=zstd the same, said when the server takes no "
               "zstd; --compress=zlib always as one zlib stream")
      ->check(CLI::IsMember({"auto", "zstd", "zlib"}));
  app.add_option("--window", window,
                 "chunks in flight: auto (default) adapts to the link, from 4 up to 256; a "
                 "number from 1 to 256 fixes it")
      ->check([](const std::string& value) {
        // A CLI11 check returns an empty string to accept the value and a message to reject it.
        // ParseWindow serves here as the test and again after the parse for the number.
        return value == "auto" || ParseWindow(value) ? std::string()
                                                     : "auto or a number from 1 to 256";
      });
  app.add_flag("--classic-pacing", options.ClassicPacing,
               "ask for the first chunk with cmdNextChunk and send cmdEndFile only after the "
               "last reply, for servers that need the original exchange");
  app.add_option("--protocol", protocol,
                 "auto (default): offer the protocol's extensions (files of 4 GiB and more, "
                 "chunk and file checks, refusal reasons) and fall back to the classic "
                 "exchange with a server that does not speak them; classic: the classic "
                 "exchange only")
      ->check(CLI::IsMember({"auto", "classic"}));
  app.add_flag("--connection-per-file", options.ConnectionPerFile,
               "open a connection for each file, as with a server that does not take many files "
               "on one connection");
  app.add_option("--jobs", options.Jobs,
                 "connections at once, each carrying file after file (default 1)")
      ->check(CLI::Range(1, 64));
  app.add_option("--retries", options.Retries,
                 "how often a file goes again, continued where the server has it, after its "
                 "connection was cut, reset, refused or closed before any reply, or the server "
                 "could not check it now: after 1 s, 3 s, "
                 "6 s, then twice the wait before, at most 30 s (default 3: 10 s in all); a "
                 "refusal by the server (a name, a size, damaged data, a certificate) is not "
                 "retried")
      ->check(CLI::Range(0, 100));
  // --as gives one name to one file, which has no meaning for a tree, so CLI11 rejects the two
  // options together.
  as->excludes(app.add_flag("--recursive,-r", options.Recursive,
                            "upload each folder given with everything in it, to --dir followed "
                            "by the folder's own name"));
  app.add_flag("--follow-links", options.FollowLinks,
               "with --recursive, follow symbolic links inside the folders (a link to a folder "
               "above it is skipped); without it they are skipped")
      ->needs("--recursive");
  app.add_option("--code-page", codePage,
                 "code page of names on the server: GBK (CP936), BIG5 (CP950), SHIFT_JIS "
                 "(CP932), CP949, CP1252 or UTF-8 (default GBK)")
      ->check([](const std::string& name) {
        // Rejecting unknown names here is what allows the result of ParseCodePage to be
        // dereferenced unchecked after the parse.
        return ParseCodePage(name) ? std::string() : "unknown code page " + name;
      });
  auto* tls = app.add_flag("--tls", options.Tls,
                           "connect to the server's TLS port (the server's certificate and name "
                           "are always checked)");
  app.add_option("--ca", options.TlsFiles.Ca,
                 "PEM file of the authorities the server's certificate must chain to "
                 "(default: the system's)")
      ->needs(tls);
  auto* cert = app.add_option("--cert", options.TlsFiles.Cert,
                              "PEM client certificate (with its chain) for the server")
                   ->needs(tls);
  auto* key = app.add_option("--key", options.TlsFiles.Key, "PEM key of --cert")->needs(tls);
  // The need is declared in both directions, so that --cert without --key and --key without --cert
  // are both usage errors. TClientTls loads the key whenever a certificate is named.
  cert->needs(key);
  key->needs(cert);
  app.add_option("--server-name", options.TlsFiles.ServerName,
                 "the name the server's certificate must carry (default: --host)")
      ->needs(tls);
  app.add_flag("--quiet,-q", options.Quiet, "show nothing but failures");
  app.add_flag("--json", options.Json,
               "print a report of every file as JSON on standard output at the end");
  app.add_option("FILE", options.Files, "files to upload (and folders, with --recursive)")
      ->required();

  try {
    // The checks below need the values that parse has filled in. "--as x a b", for example, parses
    // without complaint and is then rejected because 2 files were given.
    app.parse(argc, argv);
    if (options.As && options.Files.size() > 1)
      throw CLI::ValidationError(
          "--as",
          "names one file, but " + std::to_string(options.Files.size()) + " files were given");
    // An option that is absent differs from one given as an empty string: the first leaves the
    // optional unset and passes, the second is an error.
    if (options.As && options.As->empty()) throw CLI::ValidationError("--as", "is empty");
    if (options.Dir && options.Dir->empty()) throw CLI::ValidationError("--dir", "is empty");
  } catch (const CLI::ParseError& e) {
    // --help and --version end with 0 as well.
    return app.exit(e) == 0 ? 0 : 2;
  }
  options.CodePage = *ParseCodePage(codePage);
  // Runs after the parse, since only then is the final host known, whether typed or the default.
  if (options.TlsFiles.ServerName.empty()) {
    options.TlsFiles.ServerName = options.Host;
    // An IPv6 address may come in brackets.
    auto& name = options.TlsFiles.ServerName;
    // "[::1]" becomes "::1", the form that inet_pton recognises as an address when the TLS session
    // is set up. The length test leaves "[]" as it is instead of making the name empty.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);
  }
  // 0 can stand for the adaptive window because ParseWindow never returns it.
  options.Window = window == "auto" ? 0 : *ParseWindow(window);
  options.Protocol = protocol == "classic" ? TProtocol::Classic : TProtocol::Auto;
  // The check on the flag has left only "auto", "zstd" and "zlib" besides the empty string, so the
  // last branch is reached by "auto" alone.
  options.Compress = compress.empty()     ? TCompress::None
                     : compress == "zstd" ? TCompress::Zstd
                     : compress == "zlib" ? TCompress::Zlib
                                          : TCompress::Auto;
  return std::nullopt;
}

}  // namespace upload::client
