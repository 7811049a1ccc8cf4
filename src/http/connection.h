#pragma once
// One HTTP/1.1 connection: requests in sequence, each read under the time limits below and put
// together by the request assembler (assembler.h), which hands it to the handler; the reply is
// written back, from whichever thread the handler finished on when the socket takes it at once.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>

#include "http/deadlines.h"
#include "http/handler.h"

namespace oskel::http {

// The time limits of a connection; the defaults are the service's.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // The header section of a request, from the moment the connection starts reading it.
  Duration header = std::chrono::seconds(5);
  // The whole request, body included, counted the same way.
  Duration request = std::chrono::seconds(10);
  // The reply, from the end of the header section: a handler that runs longer than this cannot
  // deliver its reply, and the connection is closed. The handler is told (Handler::serve).
  Duration write = std::chrono::seconds(60);
  // Between the requests of a kept-alive connection, until the first bytes of the next one.
  Duration idle = std::chrono::seconds(10);
};

// The open connections of one listener, used on its serving thread only: how many there are,
// and which of them wait for a header section (their first or the next), longest waiting first.
// The listener keeps their number under a bound below the descriptor limit; a flood of silent
// connections then costs the one idle longest its place, never a new page its hello.
class ConnectionSet {
 public:
  // One open connection as the set sees it.
  class Member {
   public:
    Member() = default;
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

   protected:
    ~Member() = default;

   private:
    friend class ConnectionSet;
    // Ends the connection at once, without a reply; it leaves the set.
    virtual void evict() = 0;
    bool open_ = false;
    bool waiting_ = false;
    Member* earlier_ = nullptr;  // the waiting list, in the order they started waiting
    Member* later_ = nullptr;
  };

  // `bound`: the most connections kept open at once (at least one).
  explicit ConnectionSet(std::size_t bound) : bound_(bound < 1 ? 1 : bound) {}
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  // Room for one more connection: while the bound is reached, ends the connection that has
  // waited longest for a header section. false when every open one is busy with a request.
  [[nodiscard]] bool makeRoom();

  void join(Member& member);
  // Its socket is closed; a second call does nothing.
  void leave(Member& member);
  // It starts waiting for a header section; a member that already waits keeps its place.
  void waiting(Member& member);
  // It has a whole header section: from now on it is served or replied, never evicted.
  void busy(Member& member);

 private:
  std::size_t bound_;
  std::size_t open_ = 0;
  Member* first_ = nullptr;  // waiting longest
  Member* last_ = nullptr;
};

// A connection's socket: its handlers run on the listener's io_context, called without a
// type-erased executor in between.
using Socket =
    boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// Serves `socket` with `handler` until the connection ends, as a member of `connections`, its time
// limits kept by `deadlines`; the socket's executor is the serving thread. `limits`, like
// `connections` and `deadlines`, must outlive the connection.
void startConnection(Socket socket, Handler& handler, const Limits& limits,
                     ConnectionSet& connections, Deadlines& deadlines);

}  // namespace oskel::http
