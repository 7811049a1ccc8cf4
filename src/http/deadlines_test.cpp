// The deadlines on a real io_context: each entry expires once, never before its deadline, in
// the order of the deadlines as last set, however they were moved; a cleared entry never does.

#include "http/deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

namespace oskel::http {
namespace {

using Clock = Deadlines::Clock;
using std::chrono::milliseconds;

struct Probe final : Deadlines::Entry {
  Probe(std::string n, std::vector<std::string>& into) : name(std::move(n)), log(into) {}
  void expired() override {
    log.push_back(name);
    early = early || Clock::now() < due;
  }
  std::string name;
  std::vector<std::string>& log;
  Clock::time_point due;  // the deadline last set
  bool early = false;
};

TEST(Deadlines, ExpireOnceInOrderOfTheirLastSetting) {
  boost::asio::io_context io;
  Deadlines deadlines(io);
  std::vector<std::string> log;
  Probe later("moved later", log), earlier("moved earlier", log), kept("kept", log),
      cleared("cleared", log), twice("moved later twice", log);
  const auto t0 = Clock::now();
  auto set = [&](Probe& p, int ms) {
    p.due = t0 + milliseconds(ms);
    deadlines.set(p, p.due);
  };
  set(later, 20);
  set(earlier, 200);
  set(kept, 60);
  set(cleared, 30);
  set(twice, 10);
  set(later, 120);    // keeps its early place, must not expire there
  set(earlier, 40);
  set(twice, 50);
  set(twice, 90);
  deadlines.clear(cleared);
  deadlines.clear(cleared);  // not set: nothing
  io.run_for(milliseconds(400));
  EXPECT_EQ(log, (std::vector<std::string>{"moved earlier", "kept", "moved later twice",
                                           "moved later"}));
  for (const Probe* p : {&later, &earlier, &kept, &twice}) {
    EXPECT_FALSE(p->early) << p->name;
    EXPECT_FALSE(p->pending()) << p->name;
  }
}

// An entry that expired can be set again, also from its own expiry, and a deadline that has
// already passed expires at once.
TEST(Deadlines, SetAgainAfterExpiring) {
  boost::asio::io_context io;
  Deadlines deadlines(io);
  std::vector<std::string> log;
  struct Again final : Deadlines::Entry {
    Again(Deadlines& owner, std::vector<std::string>& into) : d(owner), log(into) {}
    void expired() override {
      log.push_back("expired");
      if (log.size() < 3) d.set(*this, Clock::now() + milliseconds(5));
    }
    Deadlines& d;
    std::vector<std::string>& log;
  } again(deadlines, log);
  deadlines.set(again, Clock::now() - milliseconds(1));
  io.run_for(milliseconds(200));
  EXPECT_EQ(log.size(), 3u);
  EXPECT_FALSE(again.pending());
}

}  // namespace
}  // namespace oskel::http
