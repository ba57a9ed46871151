// bench-swarm: many simultaneous uploads from one process (see Swarm.h).
//
//   bench-swarm --port P --connections N --min-size A --max-size B --dir DIR
//               --pool FILE --manifest FILE [--window W] [--connecting C]
//               [--uploading U] [--timeout S] [--together] [--tls-ca FILE]
//
// Upload i sends the file "f<i>.bin" of A to B bytes into DIR (a client
// folder such as "bench\swarm\"). Its bytes are a slice of a pool of random
// bytes that is written to --pool; --manifest gets one line per file, "name
// start size", so that a checker can compare every file on the server with
// its slice. Prints one line of key=value figures; exits 1 when any upload
// failed.
#include <CLI/CLI.hpp>
#include <fstream>
#include <iostream>
#include <random>

#include "bench/BenchMain.h"
#include "bench/BenchSupport.h"
#include "bench/Swarm.h"

namespace {

// Slices start at distinct offsets below this size: i * an odd number, modulo
// a power of two, is distinct for every i below it.
constexpr std::uint64_t kPoolSpan = 8u << 20;
constexpr std::uint64_t kStartStride = 2654435761u;

std::vector<std::uint8_t> MakePool(std::uint32_t maxSize) {
  std::vector<std::uint8_t> pool(kPoolSpan + maxSize);
  std::mt19937_64 random(20261214);
  for (std::size_t i = 0; i + 8 <= pool.size(); i += 8) {
    const std::uint64_t word = random();
    for (int b = 0; b < 8; ++b) pool[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  return pool;
}

std::vector<bench::TSwarmFile> MakeFiles(std::uint32_t count, std::uint32_t minSize,
                                         std::uint32_t maxSize) {
  std::vector<bench::TSwarmFile> files(count);
  std::mt19937 random(count);
  std::uniform_int_distribution<std::uint32_t> size(minSize, maxSize);
  for (std::uint32_t i = 0; i < count; ++i) {
    files[i].Name = "f" + std::to_string(i) + ".bin";
    files[i].Start = (i * kStartStride) % kPoolSpan;
    files[i].Size = size(random);
  }
  return files;
}

void WriteFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out.flush()) throw bench::TError("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Many simultaneous uploads from one process."};
  app.name("bench-swarm");
  bench::TSwarmOptions options;
  std::uint32_t connections = 0, minSize = 0, maxSize = 0;
  std::string poolPath, manifestPath;
  app.add_option("--port", options.Port, "port of upload-serverd on 127.0.0.1")->required();
  app.add_option("--connections", connections, "uploads, one connection each")
      ->required()
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--min-size", minSize, "smallest file")
      ->required()
      ->check(CLI::Range(1u, 1u << 30));
  app.add_option("--max-size", maxSize, "largest file")
      ->required()
      ->check(CLI::Range(1u, 1u << 30));
  app.add_option("--dir", options.Dir, "client folder, ending with a backslash")->required();
  app.add_option("--pool", poolPath, "where the pool of file bytes is written")->required();
  app.add_option("--manifest", manifestPath, "where the list of files is written")->required();
  app.add_option("--window", options.Window, "chunks in flight per upload")
      ->check(CLI::Range(1, 64));
  app.add_option("--connecting", options.Connecting,
                 "connections in their opening exchange at once")
      ->check(CLI::Range(1u, 100000u));
  app.add_option("--uploading", options.Uploading, "uploads under way at once (0: all)");
  app.add_option("--timeout", options.TimeoutSeconds, "seconds before the rest fail");
  app.add_flag("--together", options.Together,
               "no upload goes past its first chunk before all first chunks are answered");
  app.add_option("--tls-ca", options.TlsCa,
                 "speak TLS to the port, trusting the authorities of this PEM file");
  return bench::RunProgram(app, argc, argv, [&] {
    if (options.Together && options.Uploading != 0)
      throw bench::TUsageError("--together needs every upload under way at once (--uploading 0)");
    if (minSize > maxSize) throw bench::TUsageError("--min-size is above --max-size");

    const std::vector<std::uint8_t> pool = MakePool(maxSize);
    const std::vector<bench::TSwarmFile> files = MakeFiles(connections, minSize, maxSize);
    WriteFile(poolPath, pool.data(), pool.size());
    std::ofstream manifest(manifestPath, std::ios::trunc);
    for (const auto& file : files)
      manifest << file.Name << ' ' << file.Start << ' ' << file.Size << '\n';
    if (!manifest.flush()) throw bench::TError("cannot write " + manifestPath);

    bench::TSwarm swarm(options, pool, files);
    const bench::TSwarmResult result = swarm.Run();
    bench::TResultLine()
        .Add("connections", connections)
        .Add("completed", result.Completed)
        .Add("failed", result.Failed)
        .Add("most_open", result.MostOpen)
        .Add("held_seconds", result.HeldSeconds)
        .Add("total_seconds", result.TotalSeconds)
        .Add("bytes", result.Bytes)
        .Print();
    if (result.Failed > 0)
      throw bench::TError(std::to_string(result.Failed) +
                          " uploads failed; the first: " + result.FirstError);
  });
}
