// bench-completion: times a compressed upload's completion on the server.
// Uploads STREAM, which already holds one zlib stream (or one zstd frame,
// --kind zstd, with zstd agreed first; or, --kind plain, the file as it is to
// be stored, for the same upload uncompressed), with the client's TUpload,
// then measures from the reply to the last chunk (rpAllReceived) to the
// server's close after cmdEndFile: the server decodes the stream into place
// in between.
//
//   bench-completion --port PORT --dir DIR --as NAME [--window N] [--kind K] STREAM
//
// Prints "bytes=N send_seconds=S completion_seconds=C".
#include <fcntl.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <iostream>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"
#include "client/ClientOptions.h"
#include "client/TcpClientConnection.h"
#include "client/Upload.h"

namespace {

constexpr int kCompletionTimeoutMs = 600000;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Times the server's completion of a compressed upload."};
  app.name("bench-completion");
  std::uint16_t port = 0;
  std::string dir, name, path;
  unsigned window = upload::client::kMinAutoWindow;
  app.add_option("--port", port, "port of upload-serverd on 127.0.0.1")->required();
  app.add_option("--dir", dir, "folder on the server, ending with a backslash")->required();
  app.add_option("--as", name, "file name on the server")->required();
  app.add_option("--window", window, "chunks in flight");
  std::string kindName = "zlib";
  app.add_option("--kind", kindName, "zlib (default), zstd, or plain")
      ->check(CLI::IsMember({"zlib", "zstd", "plain"}));
  app.add_option("STREAM", path, "a file that holds one zlib stream")->required();
  return bench::RunProgram(app, argc, argv, [&] {
    upload::TFile stream(upload::TFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    if (!stream.IsOpen()) throw bench::TSystemError("open " + path, errno);
    const std::uint64_t length = stream.SeekEnd();
    if (length == 0 || length > UINT32_MAX) throw bench::TError(path + ": length out of range");

    upload::client::TTcpClientConnection connection("127.0.0.1", port);
    upload::client::TUpload upload(connection);
    const upload::TCompression kind = kindName == "zstd"   ? upload::TCompression::Zstd
                                      : kindName == "zlib" ? upload::TCompression::Zlib
                                                           : upload::TCompression::None;
    // zstd alone is offered: the server closes after cmdEndFile as ever.
    if (kind == upload::TCompression::Zstd) upload.OfferExtensions(upload::kExtZstd);
    upload.SendHello();
    if (kind == upload::TCompression::Zstd && (upload.Negotiate() & upload::kExtZstd) == 0)
      throw bench::TError("the server does not take zstd");
    upload.Negotiate();
    upload.MakeDir(dir);
    const auto ready =
        upload.BeginFile({name, static_cast<std::uint32_t>(length), false, false, kind});
    if (ready.Offset != 0 || ready.RenameNumber != 0)
      throw bench::TError("the server did not start " + name + " afresh");
    const auto started = std::chrono::steady_clock::now();
    // The original pacing, so that the last reply comes before cmdEndFile goes.
    auto fixed = upload::client::TWindowControl::Fixed(window);
    upload.SendChunks(stream, 0, static_cast<std::uint32_t>(length), fixed,
                      upload::client::TPacing::NextChunk, nullptr);
    const double sendSeconds = bench::SecondsSince(started);
    const auto lastReply = std::chrono::steady_clock::now();
    upload.EndFile(kCompletionTimeoutMs);
    const double completionSeconds = bench::SecondsSince(lastReply);
    bench::TResultLine()
        .Add("bytes", length)
        .Add("send_seconds", sendSeconds)
        .Add("completion_seconds", completionSeconds)
        .Print();
  });
}
