#include "serverd/SystemdJournal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <string>
#include <vector>

namespace upload {

bool TSystemdJournal::Send(std::span<const TLogField> fields) {
  // "NAME=value" each; a value may hold any byte, newlines too
  // (sd_journal_sendv sends such a field in the journal's binary form).
  std::vector<std::string> texts;
  texts.reserve(fields.size() + 1);
  texts.emplace_back("SYSLOG_IDENTIFIER=upload-serverd");
  for (const TLogField& field : fields) {
    std::string text(field.Name);
    text += '=';
    text += field.Value;
    texts.push_back(std::move(text));
  }
  std::vector<iovec> vector;
  vector.reserve(texts.size());
  for (std::string& text : texts) vector.push_back({text.data(), text.size()});
  return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}

}  // namespace upload
