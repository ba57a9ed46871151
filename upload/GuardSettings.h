// The guard settings of config.ini, parsed: where the listener binds, how
// many connections it takes, from where, how much disk an upload may use, and
// which load balancers speak the PROXY protocol. Every key is optional and
// off when absent. Built by the thread that reads the settings, then shared
// read-only (TConnectionGuard hands out snapshots).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "upload/AddressList.h"
#include "upload/DiskGuard.h"
#include "upload/NetAddress.h"
#include "upload/Settings.h"

namespace upload {

struct TGuardSettings {
  TNetAddress ListenAddress = *TNetAddress::Parse("0.0.0.0");
  std::uint32_t MaxConnections = 0;  // 0: no limit
  std::uint32_t MaxConnectionsPerAddress = 0;
  TAddressList AllowFrom;  // empty: everyone
  TAddressList DenyFrom;
  TAddressList ProxyProtocolFrom;  // empty: no PROXY headers
  TDiskLimits Disk;
};

// Throws TError naming the key and its value when one does not parse.
TGuardSettings ParseGuardSettings(const TSettings& settings);

// "1048576", "512K", "10M", "2G", "1T" (powers of 1024, case ignored); with
// percentAllowed also "5%" (0 to 100), returned in percent. Throws TError
// without naming a key.
struct TSize {
  std::uint64_t Bytes = 0;
  std::uint32_t Percent = 0;
};
TSize ParseSize(std::string_view text, bool percentAllowed);

}  // namespace upload
