#pragma once
// C++ side of the world: the private PC/SC world a test program runs in.
//
// A test program built with `oskel_world_test` has world_main.cpp as its main: run directly or
// by ctest, it re-executes itself under `tests/world/world.py run`, which gives it its own mount,
// network and PID namespaces (a private /run/pcscd, loopback only, nothing left behind) and a
// control socket in $OSKEL_WORLD. `World` drives that world: pcscd, the two virtual readers and
// their virtual cards (knobs as JSON, listed in tests/world/vcard.py), and the service.
//
// Failures of the world itself (a knob that does not exist, pcscd that does not start) throw
// std::runtime_error, which fails the running test with the world's message.

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace oskel::world {

class World {
 public:
  // The world of this process ($OSKEL_WORLD); throws when the program runs outside one.
  static World& current();

  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World();

  // No service, no cards, no pcscd: what every test starts from.
  void reset();

  // Starts the private pcscd with `readers` virtual readers (an even number, 0 allowed) and
  // waits until it lists them and has powered the cards already inserted.
  void startPcscd(int readers = 2);
  // SIGKILL (a crash) or, with graceful, SIGTERM. Inserted cards stay in their readers.
  void killPcscd(bool graceful = false);
  // Reader names as pcscd lists them, slot 0 first.
  std::vector<std::string> readers();
  std::string reader(int slot);

  // Puts a new virtual card into `slot` and waits until pcscd has powered it (when pcscd
  // runs). `knobs` is a JSON object, e.g. R"({"files": {"rrn_cert": null}, "read_max": 128})".
  void insert(int slot, std::string_view knobs = "{}");
  // Takes the card out; with wait, returns once pcscd has seen it go.
  void pull(int slot, bool wait = true);
  // Puts the same card back.
  void reinsert(int slot);
  // Pulls the card (waiting until pcscd has seen it go) and inserts a new one with `knobs`.
  void swap(int slot, std::string_view knobs = "{}");
  // Waits until pcscd reports the slot with (present) or without its card, e.g. after a card
  // pulled itself out with the pull_after knob.
  void waitCard(int slot, bool present);
  // Every command APDU the card in `slot` received, oldest first, as "00 A4 08 0C ..." (the
  // format of test::hexText).
  std::vector<std::string> trace(int slot);
  void clearTrace(int slot);
  // PIN tries left on the card in `slot`.
  int triesLeft(int slot);

  struct PcscdStats {
    int pid = 0;
    int fds = 0;      // open descriptors
    int threads = 0;
    long rssKb = 0;   // resident memory
  };
  PcscdStats pcscdStats();

  // Starts the service (argv[0] is the binary) and waits until 127.0.0.1:47613 accepts.
  void startService(const std::vector<std::string>& argv);
  void stopService();

  // Any request of the control protocol ({"op": op, ...args}); returns its "result".
  boost::json::value call(std::string_view op, boost::json::object args = {});

 private:
  explicit World(int fd) : fd_(fd) {}
  int fd_;
  std::string pending_;  // bytes read past the last reply line
};

// For main(): unless this program already runs inside a world, or only lists its tests,
// re-executes it under world.py in a fresh one (and never returns then).
void enterWorld(int argc, char** argv);

}  // namespace oskel::world
