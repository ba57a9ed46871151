// TSystemdJournal: the event log's structured entries (TEventLog::LogEntry)
// sent to the journal's own socket through libsystemd's sd_journal_sendv,
// with SYSLOG_IDENTIFIER=upload-serverd, as journalctl -t and -u expect of
// the service's lines. Only upload-serverd links libsystemd; the window's
// event log has no journal. Send is safe from any thread (libsystemd's
// socket is shared and each entry one datagram).
#pragma once

#include <span>

#include "upload/base/EventLog.h"

namespace upload {

class TSystemdJournal final : public TJournal {
 public:
  bool Send(std::span<const TLogField> fields) override;
};

}  // namespace upload
