// The guard settings, parsed: where the listener binds, how many connections
// it takes, from where, how much disk an upload may use, which load
// balancers speak the PROXY protocol, and whether named clients are held to
// folders of their own. Every limit is off when zero or empty, but for
// MaxConnections, whose zero is a cap derived from the descriptor limit
// (DefaultMaxConnections in ConnectionGuard.h), and MetricsAllowFrom, whose
// empty value is loopback only.
// Built by the thread that reads the settings (config/GuardConfig.h), then
// shared read-only (TConnectionGuard hands out snapshots).
#pragma once

#include <cstdint>

#include "upload/files/DiskGuard.h"
#include "upload/guard/AddressList.h"
#include "upload/guard/RatePace.h"
#include "upload/net/NetAddress.h"

namespace upload {

// Who may ask the metrics listener when MetricsAllowFrom is empty or absent:
// this host only. It has no password, so opening it is the operator's choice.
inline constexpr const char* kMetricsAllowFromDefault = "127.0.0.0/8, ::1";

struct TGuardSettings {
  TNetAddress ListenAddress = *TNetAddress::Parse("0.0.0.0");
  std::uint32_t MaxConnections = 0;  // 0: derived from RLIMIT_NOFILE
  std::uint32_t MaxConnectionsPerAddress = 0;
  // Connections open at once of one client name (the clients without one
  // are the one client anonymous); checked once the name is known.
  std::uint32_t MaxConnectionsPerClient = 0;
  TAddressList AllowFrom;  // empty: everyone
  TAddressList DenyFrom;
  TAddressList ProxyProtocolFrom;  // empty: no PROXY headers
  // Who may connect to the metrics listener (MetricsListen); AllowFrom and
  // DenyFrom are for uploads and do not apply to it.
  TAddressList MetricsAllowFrom = TAddressList::Parse(kMetricsAllowFromDefault);
  TDiskLimits Disk;
  // ClientFolders=yes: a named client's uploads are held to <root>/NAME.
  bool ClientFolders = false;
  // With ClientFolders and the plain port closed (ListenPlain=no): a
  // connection without a client name is refused rather than given the root,
  // so that every client is held to a folder of its own.
  bool NamedOnly = false;
  // ProtocolExtensions: cmdHello agrees on the protocol's extensions; without,
  // it is an unknown code, read and ignored, as by a server without them.
  bool ProtocolExtensions = true;
  // MaxRate and ClientMaxRate: the pace of what a connection, and what all
  // connections of one client, may send (RatePace.h).
  TRateLimits Rates;
  // IdleTimeout: a connection silent this long (between requests or inside
  // one), or whose peer takes no reply this long, ends; its PROXY header and
  // its TLS handshake's every step are held to it too.
  int IdleTimeoutMs = 2000;
};

}  // namespace upload
