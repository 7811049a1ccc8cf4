// The PC/SC binding against a real pcscd with the vpcd reader driver and the bench's virtual
// identity card, each test in a private world of its own (tests/world).

#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (sanitizer/allocator_interface.h, which g++ does not ship): the
// bytes the program holds now. Freed memory in AddressSanitizer's quarantine is not counted,
// which makes it a fair leak measure where resident memory is not.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include "reader/pcsc.h"
#include "reader/pcsc_unix.h"
#include "scripted_card.h"
#include "world_client.h"

namespace oskel {
namespace {

using test::hex;
using test::hexText;

class PcscWorld : public ::testing::Test {
 protected:
  void SetUp() override { world.reset(); }

  std::unique_ptr<System> open() {
    auto system = openPcscSystem();
    EXPECT_TRUE(system.has_value()) << system.error().text();
    return system ? std::move(*system) : nullptr;
  }
  std::unique_ptr<Session> connect(System& system, int slot = 0) {
    auto session = system.Connect(world.reader(slot));
    EXPECT_TRUE(session.has_value()) << session.error().text();
    return session ? std::move(*session) : nullptr;
  }

  world::World& world = world::World::current();
};

TEST_F(PcscWorld, NoServiceMeansNoReader) {
  auto never = openPcscSystem();
  ASSERT_FALSE(never.has_value());
  EXPECT_TRUE(never.error().is(Code::no_reader)) << never.error().text();

  world.startPcscd();
  auto up = open();
  ASSERT_NE(up, nullptr);
  up->Release();

  world.killPcscd();
  auto gone = openPcscSystem();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().is(Code::no_reader)) << gone.error().text();
}

TEST_F(PcscWorld, ServiceWithoutReaders) {
  world.startPcscd(0);
  auto system = openPcscSystem();
  if (!system) {
    EXPECT_TRUE(system.error().is(Code::no_reader)) << system.error().text();
    return;
  }
  auto names = (*system)->Readers();
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_TRUE(names->empty());
  (*system)->Release();
}

TEST_F(PcscWorld, TwoEmptyReaders) {
  world.startPcscd();
  auto system = open();
  ASSERT_NE(system, nullptr);
  auto names = system->Readers();
  ASSERT_TRUE(names.has_value()) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Virtual PCD 00 00", "Virtual PCD 00 01"}));
  for (const auto& name : *names) {
    SCOPED_TRACE(name);
    auto session = system->Connect(name);
    ASSERT_FALSE(session.has_value());
    EXPECT_TRUE(session.error().is(Code::no_card)) << session.error().text();
  }
  system->Release();
}

TEST_F(PcscWorld, TransmitReturnsTheWholeAnswer) {
  const std::string longest = std::string(512, 'A') + "9000";  // 256 data bytes + SW1 SW2
  world.startPcscd();
  world.insert(1, R"({"responses": {"00CA010000": ")" + longest +
                      R"(", "00CA020000": "6A", "00CA030000": "6282"}})");
  struct Row {
    const char* name;
    Bytes command;
    Bytes answer;
  };
  const Row rows[] = {
      {"selection by path", hex("00 A4 08 0C 06 3F 00 DF 01 40 31"), hex("90 00")},
      // The identity file begins with the card number record, 01 0C "592123456789".
      {"data and status", hex("00 B0 00 00 05"), hex("01 0C 35 39 32 90 00")},
      {"256 data bytes", hex("00 CA 01 00 00"),
       test::cat(test::filled(256, 0xAA), hex("90 00"))},
      {"a warning status alone", hex("00 CA 03 00 00"), hex("62 82")},
      {"one byte", hex("00 CA 02 00 00"), hex("6A")},
  };
  auto system = open();
  ASSERT_NE(system, nullptr);
  auto session = connect(*system, 1);
  ASSERT_NE(session, nullptr);
  std::vector<std::string> sent;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto response = session->Transmit(row.command);
    ASSERT_TRUE(response.has_value()) << response.error().text();
    EXPECT_EQ(hexText(*response), hexText(row.answer));
    sent.push_back(hexText(row.command));
  }
  session->Close();
  system->Release();
  // The commands reached the card unchanged, in order, and nothing else did.
  EXPECT_EQ(world.trace(1), sent);
}

TEST_F(PcscWorld, TransmitFailures) {
  world.startPcscd();
  world.insert(0, R"({"responses": {"00CA010000": ")" + std::string(518, 'B') + R"("}})");
  auto system = open();
  auto session = connect(*system);
  ASSERT_NE(session, nullptr);

  auto empty = session->Transmit({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "empty apdu");

  // A 259-byte answer does not fit the 258-byte buffer: SCARD_E_INSUFFICIENT_BUFFER.
  auto tooLong = session->Transmit(hex("00 CA 01 00 00"));
  ASSERT_FALSE(tooLong.has_value());
  EXPECT_EQ(tooLong.error().code(), Code::other);
  EXPECT_EQ(tooLong.error().text(), "SCardTransmit 80100008");

  // Neither failure spoilt the session.
  auto next = session->Transmit(hex("00 A4 08 0C 06 3F 00 DF 01 40 33"));
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_EQ(*next, hex("90 00"));
  session->Close();
  system->Release();
  EXPECT_EQ(world.trace(0), (std::vector<std::string>{"00 CA 01 00 00",
                                                     "00 A4 08 0C 06 3F 00 DF 01 40 33"}));
}

TEST_F(PcscWorld, CardGoneDuringASessionGivesNoCard) {
  const Bytes select = hex("00 A4 08 0C 06 3F 00 DF 01 40 31");
  world.startPcscd();
  {
    SCOPED_TRACE("pulled out after one command");
    world.insert(0, R"({"pull_after": 1})");
    auto system = open();
    auto session = connect(*system);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Transmit(select).has_value());
    world.waitCard(0, false);
    auto gone = session->Transmit(select);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(Code::no_card)) << gone.error().text();
    session->Close();
    auto again = system->Connect(world.reader(0));
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().is(Code::no_card)) << again.error().text();
    system->Release();
  }
  {
    SCOPED_TRACE("swapped for another card");
    world.insert(0);
    auto system = open();
    auto session = connect(*system);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(session->Transmit(select).has_value());
    world.swap(0, R"({"eid": false})");
    auto gone = session->Transmit(select);
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(Code::no_card)) << gone.error().text();
    session->Close();
    // The new card is there for the next session; it is not an identity card.
    auto fresh = connect(*system);
    ASSERT_NE(fresh, nullptr);
    auto answer = fresh->Transmit(select);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(*answer, hex("6A 82"));
    fresh->Close();
    system->Release();
  }
}

// Another PC/SC client of the same pcscd, on its own context, in its own thread: connects in
// shared mode and sends one command. Returns the transmit status.
std::uint32_t otherClientSends(const std::string& reader, const Bytes& command) {
  SCARDCONTEXT ctx = 0;
  if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS) {
    return 0xFFFFFFFF;
  }
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  LONG rv = SCardConnect(ctx, reader.c_str(), SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rv == SCARD_S_SUCCESS) {
    SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    BYTE response[258];
    DWORD length = sizeof response;
    rv = SCardTransmit(card, &pci, command.data(), static_cast<DWORD>(command.size()), nullptr,
                       response, &length);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
  }
  SCardReleaseContext(ctx);
  return static_cast<std::uint32_t>(rv);
}

TEST_F(PcscWorld, SessionHasExclusiveUseOfTheCard) {
  const Bytes ours = hex("00 A4 08 0C 06 3F 00 DF 01 40 31");
  const Bytes theirs = hex("00 A4 08 0C 06 3F 00 DF 01 40 33");
  world.startPcscd();
  world.insert(0);
  auto system = open();
  auto session = connect(*system);
  ASSERT_NE(session, nullptr);
  world.clearTrace(0);

  std::packaged_task<std::uint32_t()> task(
      [reader = world.reader(0), theirs] { return otherClientSends(reader, theirs); });
  auto other = task.get_future();
  std::thread thread(std::move(task));

  // While the session is open the other client's command does not reach the card; ours do.
  EXPECT_EQ(other.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
  auto answer = session->Transmit(ours);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(world.trace(0), std::vector<std::string>{hexText(ours)});

  session->Close();
  bool finished = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  system->Release();
  if (!finished) {
    thread.detach();  // still blocked in pcsc-lite; the world ends it with the process
    FAIL() << "the other client is still kept from the card after Close";
  }
  thread.join();
  EXPECT_EQ(other.get(), 0u);
  EXPECT_EQ(world.trace(0), (std::vector<std::string>{hexText(ours), hexText(theirs)}));
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::size_t allocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// pcscd ends a client's thread a moment after the client has released its context; read its
// counts once they have stopped moving (or, with `ceiling`, once they are back under it).
world::World::PcscdStats settledPcscdStats(world::World& world,
                                           const world::World::PcscdStats* ceiling = nullptr) {
  auto stats = world.pcscdStats();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto next = world.pcscdStats();
    bool settled = ceiling ? next.fds <= ceiling->fds && next.threads <= ceiling->threads
                           : next.fds == stats.fds && next.threads == stats.threads;
    stats = next;
    if (settled) break;
  }
  return stats;
}

// Every card request makes one context, lists, connects, exchanges, closes and releases; a
// long-running service does that thousands of times. Measured, not timed.
TEST_F(PcscWorld, ThousandsOfCyclesLeaveNothingBehind) {
  const Bytes select = hex("00 A4 08 0C 06 3F 00 DF 01 40 31");
  world.startPcscd();
  world.insert(0);
  auto cycle = [&] {
    auto system = openPcscSystem();
    ASSERT_TRUE(system.has_value()) << system.error().text();
    auto names = (*system)->Readers();
    ASSERT_TRUE(names.has_value()) << names.error().text();
    ASSERT_EQ(names->size(), 2u);
    auto session = (*system)->Connect(names->front());
    ASSERT_TRUE(session.has_value()) << session.error().text();
    auto answer = (*session)->Transmit(select);
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    ASSERT_EQ(*answer, hex("90 00"));
    (*session)->Close();
    (*system)->Release();
  };
  for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(cycle());
  const auto fds = openDescriptors();
  const auto bytes = allocatedBytes();
  const auto pcscd = settledPcscdStats(world);

  for (int i = 0; i < 2000; ++i) ASSERT_NO_FATAL_FAILURE(cycle()) << "cycle " << i;

  EXPECT_EQ(openDescriptors(), fds);
  EXPECT_LT(allocatedBytes(), bytes + 64 * 1024) << "from " << bytes;
  const auto after = settledPcscdStats(world, &pcscd);
  EXPECT_EQ(after.pid, pcscd.pid);
  EXPECT_LE(after.fds, pcscd.fds);
  EXPECT_LE(after.threads, pcscd.threads);
  EXPECT_LT(after.rssKb, pcscd.rssKb + 2048) << "from " << pcscd.rssKb << " kB";
  ASSERT_NO_FATAL_FAILURE(cycle());  // pcscd still serves
}

}  // namespace
}  // namespace oskel
