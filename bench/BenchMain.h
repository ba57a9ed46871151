// What every benchmark program's main shares: its options (CLI11), a failure
// as one line "<program>: <message>" on standard error with exit 1 (2 for a
// usage error), and its result as one line of key=value pairs on standard
// output, which bench/measure.py reads. Used from the program's one thread.
#pragma once

#include <CLI/CLI.hpp>
#include <exception>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace bench {

// Options that parse but do not fit together.
class TUsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "key=value key=value", printed as one line.
class TResultLine {
 public:
  template <typename T>
  TResultLine& Add(const char* key, const T& value) {
    FLine << (FLine.tellp() > 0 ? " " : "") << key << '=' << value;
    return *this;
  }
  void Print() const { std::cout << FLine.str() << std::endl; }

 private:
  std::ostringstream FLine;
};

// Parses the options into app's variables, then runs body.
inline int RunProgram(CLI::App& app, int argc, char** argv, const std::function<void()>& body) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  try {
    body();
  } catch (const TUsageError& e) {
    std::cerr << app.get_name() << ": " << e.what() << std::endl;
    return 2;
  } catch (const std::exception& e) {
    std::cerr << app.get_name() << ": " << e.what() << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace bench
