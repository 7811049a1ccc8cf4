#pragma once
// The identity read: the five files of an identity card, from the first reader whose card reads.

#include "card/apdu.h"

namespace oskel::card {

// The files of one identity read, exactly as read from the card.
struct EIDFiles {
  Bytes ID;       // identity file 40 31 in DF 01; never empty after a successful read
  Bytes Address;  // address file 40 33 in DF 01; may be empty
  Bytes IDSig;    // identity signature 40 32; empty when it cannot be read
  Bytes AddrSig;  // address signature 40 34; empty when it cannot be read
  Bytes RRNCert;  // RRN certificate 50 3C in DF 00; empty when it cannot be read
};

// Reads the identity card on `card`, always through the read allow-list around it.
[[nodiscard]] Result<EIDFiles> ReadEID(Transmitter& card);

// The file `file` in `dir`, or an empty byte string when it cannot be selected or read.
[[nodiscard]] Bytes readOptional(Transmitter& card, FID dir, FID file);

// Visits the readers of `system` in order and returns the first full identity read. Does not
// release `system`. At most one session is open at a time and every session is closed.
[[nodiscard]] Result<EIDFiles> ReadFromReaders(System& system);

}  // namespace oskel::card
