/*
 * Runs one operation on a freshly opened card system and looks up the control codes of reader
 * features. withSystem moves ownership from the opener's result into a guard whose deleter calls
 * Release before delete. readerFeature sends its request through the session's Control and passes
 * the answer to findFeature. There a failure other than "no_card" counts as a missing feature, so
 * a session that keeps the base Control simply has none.
 */
#include "reader/pcsc.h"

#include <utility>

namespace oskel {

Status withSystem(const SystemOpener& open, const std::function<Status(System&)>& operation) {
  auto opened = open();
  if (!opened) return std::unexpected(std::move(opened).error());
  // Released on every path out of `operation`, exceptions included.
  const std::unique_ptr<System, void (*)(System*)> system(opened->release(), [](System* s) {
    s->Release();
    delete s;
  });
  return operation(*system);
}

Result<Bytes> Session::Control(std::uint32_t, std::span<const std::uint8_t>) {
  return fail("reader control not supported");
}

std::optional<std::uint32_t> findFeature(std::span<const std::uint8_t> tlv, std::uint8_t tag) {
  while (tlv.size() >= 2) {
    const std::size_t length = tlv[1];
    // An entry that claims more bytes than are left ends the search, so the reads below stay
    // inside the list.
    if (tlv.size() < 2 + length) return std::nullopt;
    if (tlv[0] == tag) {
      if (length != 4) return std::nullopt;
      return std::uint32_t{tlv[2]} << 24 | std::uint32_t{tlv[3]} << 16 |
             std::uint32_t{tlv[4]} << 8 | tlv[5];
    }
    // Skips the tag, the length byte and the value: 6 bytes for a value of 4.
    tlv = tlv.subspan(2 + length);
  }
  return std::nullopt;
}

Result<std::optional<std::uint32_t>> readerFeature(Session& session, std::uint8_t tag) {
  auto list = session.Control(controlGetFeatureRequest, {});
  if (!list) {
    if (list.error().is(Code::no_card)) return std::unexpected(std::move(list).error());
    return std::nullopt;
  }
  return findFeature(*list, tag);
}

}  // namespace oskel
