#include "serverd/UploadsCommand.h"

#include <curl/curl.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "upload/base/Error.h"
#include "upload/base/EventLog.h"
#include "upload/config/MetricsConfig.h"
#include "upload/config/Settings.h"

namespace upload {

namespace {

// libcurl's global state, set up once for the process and released at its end.
struct TCurlGlobal {
  TCurlGlobal() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw TError("libcurl did not start");
  }
  ~TCurlGlobal() { curl_global_cleanup(); }
};

using TCurl = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// What the callbacks gather: the body, and the last status line.
struct TAnswer {
  std::string Body;
  std::string StatusLine;  // "HTTP/1.0 404 Not Found"
  bool TooLong = false;
};

std::size_t TakeBody(char* data, std::size_t, std::size_t size, void* user) {
  auto& answer = *static_cast<TAnswer*>(user);
  if (answer.Body.size() + size > kMaxListenerAnswer) {
    answer.TooLong = true;
    return 0;  // libcurl ends the transfer (CURLE_WRITE_ERROR)
  }
  answer.Body.append(data, size);
  return size;
}

std::size_t TakeHeader(char* data, std::size_t, std::size_t size, void* user) {
  const std::string_view line(data, size);
  if (line.starts_with("HTTP/")) {
    auto& answer = *static_cast<TAnswer*>(user);
    answer.StatusLine.assign(line.substr(0, line.find_first_of("\r\n")));
  }
  return size;
}

// The endpoint as it is asked: a listener on every address answers on loopback.
TEndpoint AskedEndpoint(const TEndpoint& endpoint) {
  TNetAddress address = endpoint.Address;
  std::uint8_t bytes[16];
  address.Bytes(bytes);
  const std::uint8_t* host = address.IsIpv4() ? bytes + 12 : bytes;
  bool any = true;
  for (int i = 0; i < (address.IsIpv4() ? 4 : 16); ++i) any = any && host[i] == 0;
  if (any) address = *TNetAddress::Parse(address.IsIpv4() ? "127.0.0.1" : "::1");
  return {address, endpoint.Port};
}

void Set(CURL* curl, CURLoption option, auto value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK)
    throw TError("libcurl refused an option of the request (" + std::to_string(option) + ")");
}

// The text of a failed transfer, in the words the hand-written GET used.
[[noreturn]] void ThrowFailure(CURL* curl, CURLcode code, const std::string& shown,
                               const char* detail, const TAnswer& answer) {
  long osError = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &osError);
  const std::string said = *detail ? detail : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      if (osError != 0)
        throw TSystemError("cannot connect to the metrics listener " + shown,
                           static_cast<int>(osError));
      throw TError("cannot connect to the metrics listener " + shown + ": " + said);
    case CURLE_OPERATION_TIMEDOUT: throw TError(shown + " did not answer in time");
    case CURLE_SEND_ERROR:
      if (osError != 0) throw TSystemError("cannot send to " + shown, static_cast<int>(osError));
      throw TError("cannot send to " + shown + ": " + said);
    case CURLE_RECV_ERROR:
      if (osError != 0) throw TSystemError("cannot read from " + shown, static_cast<int>(osError));
      throw TError("cannot read from " + shown + ": " + said);
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:  // an answer without a status line (HTTP/0.9)
      throw TError(shown + " gave no HTTP answer");
    case CURLE_WRITE_ERROR:
      if (answer.TooLong)
        throw TError(shown + " answered more than " + std::to_string(kMaxListenerAnswer >> 20) +
                     " MiB");
      [[fallthrough]];
    default: throw TError(shown + ": " + EscapeLogText(said));
  }
}

}  // namespace

std::string FetchFromListener(const TEndpoint& endpoint, const std::string& path,
                              std::chrono::milliseconds silence) {
  static TCurlGlobal global;
  const std::string shown = AskedEndpoint(endpoint).Text();
  TCurl curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw TError("libcurl could not make a request for " + shown);
  TAnswer answer;
  char detail[CURL_ERROR_SIZE] = {};
  const std::string url = "http://" + shown + path;
  const long silentSeconds = static_cast<long>((silence.count() + 999) / 1000);
  CURL* handle = curl.get();
  Set(handle, CURLOPT_URL, url.c_str());
  Set(handle, CURLOPT_PROTOCOLS_STR, "http");
  Set(handle, CURLOPT_PROXY, "");  // the listener itself, whatever the environment names
  Set(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_0});
  Set(handle, CURLOPT_NOSIGNAL, 1L);
  Set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(silence.count()));
  // Silent for that long: under one byte a second over the whole time.
  Set(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  Set(handle, CURLOPT_LOW_SPEED_TIME, silentSeconds);
  Set(handle, CURLOPT_ERRORBUFFER, detail);
  Set(handle, CURLOPT_WRITEFUNCTION, &TakeBody);
  Set(handle, CURLOPT_WRITEDATA, &answer);
  Set(handle, CURLOPT_HEADERFUNCTION, &TakeHeader);
  Set(handle, CURLOPT_HEADERDATA, &answer);
  const CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) ThrowFailure(handle, code, shown, detail, answer);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    // "HTTP/1.0 404 Not Found": what follows the version.
    const std::string_view line = answer.StatusLine;
    const auto space = line.find(' ');
    const std::string_view told = space == std::string_view::npos ? line : line.substr(space + 1);
    throw TError(shown + " answered " +
                 EscapeLogText(told.empty() ? std::to_string(status) : std::string(told)));
  }
  return std::move(answer.Body);
}

namespace {

// The listener of the settings, or of --metrics-address.
TEndpoint ListenerOf(const std::string& configPath, const std::string& metricsAddress) {
  TSettings settings;
  if (metricsAddress.empty()) {
    settings = LoadSettings(configPath);
  } else {
    settings.MetricsListen = metricsAddress;
  }
  const auto endpoint = ParseMetricsListen(settings);
  if (!endpoint)
    throw TError(configPath + " sets no MetricsListen (or give --metrics-address ADDRESS:PORT)");
  return *endpoint;
}

// Each line of text as the event log escapes it.
std::string Escaped(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    const std::size_t stop = end == std::string::npos ? text.size() : end;
    shown += EscapeLogText(std::string_view(text).substr(at, stop - at));
    if (end != std::string::npos) shown += '\n';
    at = stop + 1;
  }
  return shown;
}

}  // namespace

int PrintUploads(const std::string& configPath, const std::string& metricsAddress) {
  try {
    const TEndpoint endpoint = ListenerOf(configPath, metricsAddress);
    std::cout << Escaped(FetchFromListener(endpoint, "/uploads?format=table")) << std::flush;
    // The usage and limits of the clients connected now, where the server
    // keeps them (a server without /clients answers 404: nothing follows).
    std::string clients;
    try {
      clients = FetchFromListener(endpoint, "/clients?format=table&connected=1");
    } catch (const TError&) {
    }
    // A table of at least one client: its heading, its lines and its count.
    const bool table = clients.starts_with("CLIENT") &&
                       clients.find("FOLDER") < clients.find('\n') &&
                       std::count(clients.begin(), clients.end(), '\n') > 2;
    if (table) std::cout << "\n" << Escaped(clients) << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

int PrintClients(const std::string& configPath, const std::string& metricsAddress, bool json) {
  try {
    const TEndpoint endpoint = ListenerOf(configPath, metricsAddress);
    const std::string text =
        FetchFromListener(endpoint, json ? "/clients" : "/clients?format=table");
    std::cout << (json ? text : Escaped(text)) << std::flush;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "upload-serverd: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace upload
