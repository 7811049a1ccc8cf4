/*
 * Runs the test side of a line-based JSON protocol over a Unix stream socket, and moves a test
 * program into the environment that provides that socket. At startup enterWorld either returns or
 * replaces the process with the Python runner. Later, current() connects on first use and hands
 * out one shared connection. The other operations pass through call(), which sends one request and
 * blocks for its reply, so requests run strictly one after another. Failures surface as
 * exceptions.
 */
#include "world_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace oskel::world {
namespace {

constexpr const char* kControlEnv = "OSKEL_WORLD";

[[noreturn]] void failWith(const std::string& what) { throw std::runtime_error("world: " + what); }

boost::json::object parseKnobs(std::string_view knobs) {
  boost::json::error_code ec;
  // The error_code overload keeps malformed text from throwing inside the parser, so the message
  // can quote the knobs. "[]" parses but is still rejected, because only an object is accepted.
  auto value = boost::json::parse(knobs, ec);
  if (ec || !value.is_object()) failWith("knobs are not a JSON object: " + std::string(knobs));
  return value.as_object();
}

}  // namespace

World& World::current() {
  // Initialised once, on the first call. If the lambda throws, the static stays uninitialised and
  // the next call tries again. The object is never deleted, so the socket stays open until the
  // process ends.
  static World* world = [] {
    const char* path = std::getenv(kControlEnv);
    if (path == nullptr) failWith("not inside a world (run the test program through world.py)");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) failWith(std::string("socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Using >= leaves room for the terminating NUL that strcpy writes: a path exactly as long as
    // sun_path is refused.
    if (std::strlen(path) >= sizeof address.sun_path) failWith("control path too long");
    std::strcpy(address.sun_path, path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      failWith(std::string("connect ") + path + ": " + std::strerror(errno));
    }
    return new World(fd);
  }();
  return *world;
}

World::~World() { ::close(fd_); }

// Not synchronised: two threads calling at once could take each other's replies, as nothing in a
// reply is matched to its request.
boost::json::value World::call(std::string_view op, boost::json::object args) {
  args["op"] = op;
  // The serializer escapes newlines inside strings, so the appended one is the only raw newline
  // and marks the end of the request.
  std::string line = boost::json::serialize(args) + "\n";
  // A stream socket may accept only part of the line. If 4096 of 5000 bytes go out, the next pass
  // sends the remaining 904.
  for (std::size_t sent = 0; sent < line.size();) {
    ssize_t n = ::write(fd_, line.data() + sent, line.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith(std::string("control write: ") + std::strerror(errno));
    sent += static_cast<std::size_t>(n);
  }
  std::size_t end;
  while ((end = pending_.find('\n')) == std::string::npos) {
    char buf[4096];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failWith("control socket closed");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string reply = pending_.substr(0, end);
  // Drops the reply and its newline but keeps what follows: with "A\nB" pending, end is 1, two
  // bytes go and "B" stays for the next call.
  pending_.erase(0, end + 1);
  auto value = boost::json::parse(reply);
  auto& object = value.as_object();
  if (!object.at("ok").as_bool()) {
    failWith(std::string(op) + ": " + std::string(object.at("error").as_string()));
  }
  return object.at("result");
}

void World::reset() { call("reset"); }

void World::startPcscd(int readers) { call("start_pcscd", {{"readers", readers}}); }

void World::killPcscd(bool graceful) { call("kill_pcscd", {{"graceful", graceful}}); }

std::vector<std::string> World::readers() {
  // Held in a local because the loop iterates over an array inside it.
  auto value = call("readers");
  std::vector<std::string> names;
  for (auto& name : value.as_array()) names.emplace_back(name.as_string());
  return names;
}

std::string World::reader(int slot) {
  auto names = readers();
  // The negative check comes first, since the cast would turn -1 into a huge index.
  if (slot < 0 || static_cast<std::size_t>(slot) >= names.size()) {
    failWith("no reader in slot " + std::to_string(slot));
  }
  return names[static_cast<std::size_t>(slot)];
}

void World::insert(int slot, std::string_view knobs) {
  call("insert", {{"slot", slot}, {"knobs", parseKnobs(knobs)}});
}

void World::pull(int slot, bool wait) { call("pull", {{"slot", slot}, {"wait", wait}}); }

void World::reinsert(int slot) { call("reinsert", {{"slot", slot}}); }

void World::swap(int slot, std::string_view knobs) {
  call("swap", {{"slot", slot}, {"knobs", parseKnobs(knobs)}});
}

void World::waitCard(int slot, bool present) {
  call("wait_card", {{"slot", slot}, {"present", present}});
}

std::vector<std::string> World::trace(int slot) {
  auto value = call("trace", {{"slot", slot}});
  std::vector<std::string> lines;
  for (auto& line : value.as_array()) lines.emplace_back(line.as_string());
  return lines;
}

void World::clearTrace(int slot) { call("clear_trace", {{"slot", slot}}); }

int World::triesLeft(int slot) {
  return static_cast<int>(call("card", {{"slot", slot}}).as_object().at("tries").as_int64());
}

World::PcscdStats World::pcscdStats() {
  auto value = call("pcscd_stats");
  auto& stats = value.as_object();
  // Positional initialisation: the order must match the fields of PcscdStats.
  return {static_cast<int>(stats.at("pid").as_int64()), static_cast<int>(stats.at("fds").as_int64()),
          static_cast<int>(stats.at("threads").as_int64()), static_cast<long>(stats.at("rss_kb").as_int64())};
}

void World::startService(const std::vector<std::string>& argv) {
  boost::json::array args;
  for (auto& arg : argv) args.emplace_back(arg);
  call("start_service", {{"argv", std::move(args)}});
}

void World::stopService() { call("stop_service"); }

void enterWorld(int argc, char** argv) {
  // Stops the re-executed program from launching itself again.
  if (std::getenv(kControlEnv) != nullptr) return;
  for (int i = 1; i < argc; ++i) {
    // ctest's test discovery only lists the tests; that needs no world.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return;
  }
  char self[PATH_MAX];
  // readlink adds no terminator, hence the byte held back here and the NUL stored below.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    std::perror("readlink /proc/self/exe");
    std::exit(127);
  }
  self[n] = '\0';
  // -B: no bytecode files in the source tree.
  std::vector<char*> args{const_cast<char*>(OSKEL_PYTHON), const_cast<char*>("-B"),
                          const_cast<char*>(OSKEL_WORLD_PY),
                          const_cast<char*>("run"), const_cast<char*>("--"), self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  // execv needs a null pointer to end the argument list.
  args.push_back(nullptr);
  ::execv(OSKEL_PYTHON, args.data());
  // Reached only when execv fails, since on success it does not return.
  std::perror("exec " OSKEL_PYTHON);
  std::exit(127);
}

}  // namespace oskel::world
