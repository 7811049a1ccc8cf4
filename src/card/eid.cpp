#include "card/eid.h"

#include <utility>

#include "card/read_guard.h"

namespace oskel::card {

namespace {

// Owns a connected session and closes it when the scope ends, on every path.
class ClosedAtExit {
 public:
  explicit ClosedAtExit(std::unique_ptr<Session> session) : session_(std::move(session)) {}
  ~ClosedAtExit() { session_->Close(); }
  ClosedAtExit(const ClosedAtExit&) = delete;
  ClosedAtExit& operator=(const ClosedAtExit&) = delete;
  Session& operator*() const { return *session_; }

 private:
  std::unique_ptr<Session> session_;
};

}  // namespace

Result<EIDFiles> ReadEID(Transmitter& card) {
  guardedCard guarded(card);
  EIDFiles files;
  OSKEL_TRY(selectFile(guarded, fidID));
  OSKEL_ASSIGN_OR_RETURN(files.ID, readBinary(guarded));
  OSKEL_TRY(selectFile(guarded, fidAddress));
  OSKEL_ASSIGN_OR_RETURN(files.Address, readBinary(guarded));
  // Checked only now, so that a failing address file is reported for what it is.
  if (files.ID.empty()) return fail(Code::not_eid);
  files.IDSig = readOptional(guarded, fidIDDir, fidIDSig);
  files.AddrSig = readOptional(guarded, fidIDDir, fidAddrSig);
  files.RRNCert = readOptional(guarded, fidPKIDir, fidRRNCert);
  return files;
}

Bytes readOptional(Transmitter& card, FID dir, FID file) {
  // Whatever goes wrong here, a card pulled out included, the required files already stand.
  if (!selectIn(card, dir, file)) return {};
  return readBinary(card).value_or(Bytes{});
}

Result<EIDFiles> ReadFromReaders(System& system) {
  OSKEL_ASSIGN_OR_RETURN(const std::vector<std::string> readers, system.Readers());
  if (readers.empty()) return fail(Code::no_reader);

  bool connected = false;
  for (const std::string& reader : readers) {
    // A reader without a usable card, or whose card another application holds, is skipped.
    auto session = system.Connect(reader);
    if (!session) continue;
    connected = true;
    Result<EIDFiles> files = [&] {
      ClosedAtExit open(std::move(*session));
      return ReadEID(*open);
    }();
    if (files) return files;
  }
  return fail(connected ? Code::not_eid : Code::no_card);
}

}  // namespace oskel::card
