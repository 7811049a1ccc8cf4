// Before any include: the warnings concern inlined code of the standard and Boost headers.
//
// Asio's handler invocation uses a standalone fence, which ThreadSanitizer does not model; g++
// says so for every handler. A reply from another thread comes back to the serving thread through
// asio's queue, which TSan sees through its mutex.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/wipe.h"
#include "http/assembler.h"
#include "http/constant_reply.h"
#include "http/response_head.h"

namespace oskel::http {

// The buffer of a connection's read of a request. A read into it that leaves the socket empty
// (it took less than it had room for) tells asio's reactor so: the next read of the connection
// then waits for the socket's next readiness report instead of trying a receive at once, which
// on a kept-alive connection always finds nothing (the client sends its next request only after
// it has read the reply). One receive a request, as the kernel's readiness reports allow.
//
// Chosen over an async_wait for readability followed by a non-blocking read: asio re-arms the
// socket in epoll (EPOLL_CTL_MOD) for every wait, one system call traded for another. Done here
// by specialising the receive step of asio's epoll reactor for this buffer type alone, in this
// file; every other read is asio's own. A Boost whose reactor no longer has that step stops the
// build here rather than quietly reading twice.
//
// The buffer itself is taken only when the receive is made (see receiveInto): an idle connection
// waits for its next request holding none.
namespace {
class Connection;
// On the serving thread, as the receive is made: the room to receive into, taking the
// connection's buffer if it has none.
boost::asio::mutable_buffer receiveInto(Connection& reader);
// After a receive that found nothing: an idle connection gives its buffer back.
void receivedNothing(Connection& reader);
}  // namespace

struct ShortReadBuffer {
  explicit ShortReadBuffer(Connection& connection) : reader(&connection) {}

  // What asio sees of the read before it is made: not empty, so that it is made at all. Nothing
  // is ever written there: the bytes go where receiveInto says.
  static inline char unused;
  static inline const boost::asio::mutable_buffer shown{&unused, 1};

  Connection* reader;  // all a pending read keeps of it

  const boost::asio::mutable_buffer* begin() const { return &shown; }
  const boost::asio::mutable_buffer* end() const { return &shown + 1; }
};

}  // namespace oskel::http

namespace boost::asio::detail {

template <>
inline reactor_op::status
reactive_socket_recv_op_base<oskel::http::ShortReadBuffer>::do_perform(reactor_op* base) {
  auto* op = static_cast<reactive_socket_recv_op_base*>(base);
  const mutable_buffer into = oskel::http::receiveInto(*op->buffers_.reader);
  if (!socket_ops::non_blocking_recv1(op->socket_, into.data(), into.size(), op->flags_,
                                      /*is_stream=*/true, op->ec_, op->bytes_transferred_)) {
    oskel::http::receivedNothing(*op->buffers_.reader);
    return not_done;
  }
  // A stream socket's receive takes all that is queued up to the size asked for: less means the
  // socket is empty now, and data that comes later raises a new edge in the reactor's epoll set.
  // An error or the end of the stream is the last read of the connection.
  return op->bytes_transferred_ < into.size() ? done_and_exhausted : done;
}

}  // namespace boost::asio::detail

namespace oskel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
using Step = Assembler::Step;

// After a reply that ends the connection, how long unread request bytes are still taken in and
// dropped, so that closing with unread data does not reset the connection under the client
// before it has read the reply (RFC 9112 section 9.6).
constexpr auto kLingerTime = std::chrono::seconds(1);
// The read buffer holds at most a header section and what follows it in the same reads.
constexpr std::size_t kBufferLimit = 4 * kHeaderLimit;
// The most one read of a request takes in.
constexpr std::size_t kReadSize = 65536;
// The read buffer kept for the next request (a usual header section fits); a longer one is
// given back.
constexpr std::size_t kKeptBuffer = 4096;
// The most request states kept by a serving thread for the requests to come.
constexpr std::size_t kSpareStates = 32;

// An IMF-fixdate (RFC 9110 section 5.6.7) of the current time, formatted once a second on each
// thread that writes a reply head.
std::string_view httpDate() {
  thread_local std::time_t shown = -1;
  thread_local std::array<char, 40> text;
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    size = formatHttpDate(now, text);
    shown = now;
  }
  return {text.data(), size};
}

// What a connection holds while it has a request in hand, from its first bytes to the end of its
// reply: the bytes read, the request put together, the reply. An idle connection holds none; the
// serving thread keeps a few for the next requests of any connection, warm (their buffers and
// strings grown to a usual request), so that a request on a kept-alive connection allocates
// nothing of its own here.
struct RequestState {
  explicit RequestState(Handler& served) : handler(&served), buffer(kBufferLimit), assembler(served) {}

  Handler* handler;
  beast::flat_buffer buffer;
  Assembler assembler;
  Response response;
  std::string replyHead;  // the status line and header section of the reply being written
  std::string_view head;     // the one sent: replyHead, or a constant reply's head and content
  std::string_view content;  // the content sent after it: the reply's body, or none
};

using StatePtr = std::unique_ptr<RequestState>;

std::vector<StatePtr>& spareStates() {
  thread_local std::vector<StatePtr> spare;
  return spare;
}

StatePtr takeState(Handler& handler) {
  auto& spare = spareStates();
  while (!spare.empty()) {
    StatePtr state = std::move(spare.back());
    spare.pop_back();
    if (state->handler == &handler) return state;
  }
  return std::make_unique<RequestState>(handler);
}

// On the serving thread only; a state that holds a reply still has it wiped by its owner first.
void giveBack(StatePtr state) {
  if (!state) return;
  // A long header section grew the buffer: that memory is given back.
  if (state->buffer.capacity() > kKeptBuffer) {
    state->buffer.consume(state->buffer.size());
    state->buffer.shrink_to_fit();
  }
  auto& spare = spareStates();
  if (spare.size() < kSpareStates) spare.push_back(std::move(state));
}

// One accepted connection: requests in sequence, each assembled, handed to the handler and
// answered. Lives as long as an operation of its own is pending or the handler holds the
// completion of its request.
class Connection final : public std::enable_shared_from_this<Connection>,
                         public ConnectionSet::Member,
                         private Deadlines::Entry {
 public:
  Connection(Socket socket, Handler& handler, const Limits& limits, ConnectionSet& connections,
             Deadlines& deadlines)
      : socket_(std::move(socket)),
        deadlines_(deadlines),
        handler_(handler),
        limits_(limits),
        connections_(connections) {
    connections_.join(*this);
  }
  // Only when serving stopped with the connection still open (the listener going away).
  ~Connection() {
    stop_.request_stop();
    deadlines_.clear(*this);
    connections_.leave(*this);
    dropReply();
    // The last owner may be a handler's thread: the state is kept only by the serving thread.
    if (state_ && socket_.get_executor().running_in_this_thread()) giveBack(std::move(state_));
  }

  void start() { readHeader(); }

  boost::asio::mutable_buffer receiveInto() {
    if (!state_) state_ = takeState(handler_);
    return state_->buffer.prepare(beast::read_size(state_->buffer, kReadSize));
  }

  void receivedNothing() {
    if (idle_ && state_->buffer.size() == 0) giveBack(std::move(state_));
  }

 private:
  void evict() override { close(); }

  // Every read and write runs under a deadline. When it passes, the pending operation is
  // cancelled but the socket stays open: a body that did not arrive in time still gets its
  // refusal written.
  void armDeadline(Clock::time_point at) { deadlines_.set(*this, at); }

  void expired() override {
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  void readHeader() {
    idle_ = false;
    if (!state_) state_ = takeState(handler_);
    connections_.waiting(*this);
    started_ = Clock::now();
    headerDone_ = false;
    state_->assembler.begin();
    armDeadline(started_ + limits_.header);
    // What is already in the buffer is put at once: a whole header section (the usual case, it
    // came in one read) is then served without a round through the event loop.
    take();
  }

  // Puts what the buffer holds into the assembler and does what it asks next.
  void take() {
    beast::flat_buffer& buffer = state_->buffer;
    std::size_t used = 0;
    const Step step = state_->assembler.put(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()), used);
    buffer.consume(used);
    act(step);
  }

  void act(Step step) {
    if (!headerDone_ && (step != Step::read || state_->assembler.pastHeader())) {
      // A whole header section (or the end of trying): from now on the connection is served or
      // replied, never evicted, and the write limit counts from here.
      headerDone_ = true;
      headerEnd_ = Clock::now();
      connections_.busy(*this);
    }
    switch (step) {
      case Step::read:
        return readMore();
      case Step::sendContinue:
        return sendContinue();
      case Step::serve:
        return serve();
      case Step::reply:
        takeRequestState();
        return replied(state_->assembler.takeReply(), nullptr);
      case Step::close:
        return close();
    }
  }

  void readMore() {
    Assembler& assembler = state_->assembler;
    if (assembler.pastHeader()) armDeadline(started_ + limits_.request);
    if (beast::read_size(state_->buffer, kReadSize) == 0)
      return act(assembler.readFailed(beast::http::error::buffer_overflow));
    socket_.async_read_some(ShortReadBuffer(*this),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              if (ec) return self->act(self->state_->assembler.readFailed(ec));
                              self->state_->buffer.commit(n);
                              self->take();
                            });
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    armDeadline(started_ + limits_.request);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](ErrorCode ec, std::size_t) {
                        if (ec) return self->close();
                        self->take();
                      });
  }

  // What the reply step needs of the request, taken before the handler may answer from
  // another thread.
  void takeRequestState() {
    version_ = static_cast<std::uint8_t>(state_->assembler.version());
    head_ = state_->assembler.head();
    keepAlive_ = state_->assembler.keepAlive();
  }

  // Hands the request to the handler. Until its completion comes, no operation of this
  // connection is pending, so whichever thread it comes on alone touches the reply; the deadline
  // set last may still pass, which cancels nothing.
  void serve() {
    takeRequestState();
    serving_ = true;
    try {
      state_->assembler.serve(headerEnd_ + limits_.write, stop_.get_token(),
                       Completion([self = shared_from_this()](std::optional<Response> reply,
                                                              Keep keep) {
                         self->replied(std::move(reply), std::move(keep));
                       }));
    } catch (const std::exception&) {
      // The completion answers for the request: dropped, it has closed the connection.
    }
    if (serving_) watchPeer();
  }

  // While the handler works on a request, a page that goes away (its tab closed, the browser
  // gave up) ends that work through the stop token: the connection waits until it is readable
  // and looks without reading. No bytes: the peer closed. Bytes: a pipelined request, read once
  // this one is answered; the watch ends there, as a close can no longer be seen behind them.
  // The wait touches neither the reply nor the buffer, which the handler's thread may be using.
  void watchPeer() {
    socket_.async_wait(Socket::wait_read, [self = shared_from_this()](ErrorCode ec) {
      if (ec || !self->serving_) return;
      char byte = 0;
      const ssize_t n =
          ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->stop_.request_stop();
      } else if (n < 0) {
        self->watchPeer();
      }
    });
  }

  // The one reply step, on the serving thread or on the thread the handler finished on. The
  // reply leaves from there when the socket takes it at once, as it usually does: the page need
  // not wait for the serving thread to wake. That thread writes what is left, if anything, and
  // carries on with the connection.
  void replied(std::optional<Response> reply, Keep keep) {
    const bool ready = reply && prepare(std::move(*reply), std::move(keep));
    const std::size_t sent = ready ? sendAtOnce() : 0;
    if (socket_.get_executor().running_in_this_thread()) return carryOn(ready, sent);
    asio::post(socket_.get_executor(),
               [self = shared_from_this(), ready, sent] { self->carryOn(ready, sent); });
  }

  void carryOn(bool ready, std::size_t sent) {
    if (serving_) {
      serving_ = false;
      ErrorCode ignored;
      socket_.cancel(ignored);  // the watch of the peer
    }
    if (!ready) return close();
    writeFrom(sent);
  }

  // Takes `response` as the reply and writes its head; false when the handler ran past the write
  // limit and the reply cannot be delivered.
  bool prepare(Response response, Keep keep) {
    // What the handler kept goes before the first byte of the reply: a page that has its reply
    // may send its next request at once, and must find the card lock free.
    keep = nullptr;
    // Kept until the write has finished.
    state_->response = std::move(response);
    if (Clock::now() >= headerEnd_ + limits_.write) return false;
    const Response& reply = state_->response.resolved();
    const bool content = statusHasContent(reply.status) && !head_;
    if (state_->response.constant && socket_.get_executor().running_in_this_thread()) {
      // Head and content in one run of bytes, kept by the constant reply.
      state_->head = state_->response.constant->bytes(version_, keepAlive_, httpDate(), content);
      state_->content = {};
    } else {
      writeResponseHead(state_->replyHead, reply, version_, keepAlive_, httpDate());
      state_->head = state_->replyHead;
      state_->content = content ? std::string_view(reply.body) : std::string_view();
    }
    return true;
  }

  // The reply's bytes: its head, then its content unless the status has none or the request was
  // a HEAD.
  std::array<asio::const_buffer, 2> wire() const {
    return {asio::buffer(state_->head), asio::buffer(state_->content)};
  }

  // One non-blocking send of the whole reply: the bytes the socket took, 0 when it took none or
  // failed (the asynchronous write of the rest then meets the failure). A reply in one run of
  // bytes (a constant one, or one without content) goes with a plain send, which the kernel
  // takes with less work than a gathered one.
  std::size_t sendAtOnce() {
#if defined(MSG_NOSIGNAL)
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int kFlags = MSG_DONTWAIT;  // SIGPIPE is caught by the service (main.cpp)
#endif
    const int fd = socket_.native_handle();
    ssize_t n = 0;
    if (state_->content.empty()) {
      n = ::send(fd, state_->head.data(), state_->head.size(), kFlags);
    } else {
      iovec parts[2] = {{const_cast<char*>(state_->head.data()), state_->head.size()},
                        {const_cast<char*>(state_->content.data()), state_->content.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      n = ::sendmsg(fd, &message, kFlags);
    }
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Writes the reply from byte `sent` on; nothing to wait for when all of it has been sent.
  void writeFrom(std::size_t sent) {
    if (sent == state_->head.size() + state_->content.size()) return written({});
    // A constant reply's bytes are written over when the Date changes: the rest is sent from a
    // copy of its own.
    if (state_->head.data() != state_->replyHead.data()) {
      state_->replyHead.assign(state_->head);
      state_->head = state_->replyHead;
    }
    auto buffers = wire();
    for (auto& b : buffers) {
      const std::size_t skip = std::min(sent, b.size());
      b += skip;
      sent -= skip;
    }
    armDeadline(headerEnd_ + limits_.write);
    asio::async_write(socket_, buffers, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const ErrorCode& ec) {
    dropReply();
    if (ec) return close();
    if (!keepAlive_) return linger();
    awaitNext();
  }

  // Between requests of a kept-alive connection: the next header section starts its clock when
  // its first bytes arrive.
  void awaitNext() {
    if (state_->buffer.size() > 0) {
      // Pipelined: read in a later round of the event loop, so that a buffer full of small
      // requests is served one after another rather than in ever deeper calls.
      return asio::post(socket_.get_executor(),
                        [self = shared_from_this()] { self->readHeader(); });
    }
    giveBack(std::move(state_));
    idle_ = true;
    connections_.waiting(*this);
    armDeadline(Clock::now() + limits_.idle);
    socket_.async_read_some(ShortReadBuffer(*this),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              if (ec) return self->close();
                              self->state_->buffer.commit(n);
                              self->readHeader();
                            });
  }

  // Ends the connection after a reply: no more sending, then unread bytes are dropped until the
  // client closes or the linger time is over.
  void linger() {
    ErrorCode ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return close();
    armDeadline(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    beast::flat_buffer& buffer = state_->buffer;
    buffer.consume(buffer.size());
    socket_.async_read_some(buffer.prepare(kHeaderLimit),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              if (ec) return self->close();
                              self->state_->buffer.commit(n);
                              self->drain();
                            });
  }

  // The body may carry the holder's files: zeroed before its memory is given back or reused.
  void dropReply() {
    if (!state_) return;
    wipe(state_->response.body);
    state_->response = {};
  }

  void close() {
    stop_.request_stop();
    dropReply();  // a reply that was never written
    deadlines_.clear(*this);
    ErrorCode ignored;
    socket_.close(ignored);
    connections_.leave(*this);
  }

  Socket socket_;
  Deadlines& deadlines_;
  Handler& handler_;
  StatePtr state_;  // while a request is in hand; taken by a receive, kept while a reply is wanted
  const Limits& limits_;  // the listener's, which outlives its connections
  ConnectionSet& connections_;
  std::stop_source stop_;        // signalled when the connection goes away
  Clock::time_point started_;    // the connection started reading the current request
  Clock::time_point headerEnd_;  // its header section was complete
  bool headerDone_ = false;
  bool serving_ = false;  // the handler has the request and has not answered; serving thread
  bool idle_ = false;     // waiting for the next request of a kept-alive connection
  // Of the request in hand, for its reply. Kept small with the flags above: a connection's
  // object is what each idle connection costs.
  bool head_ = false;
  bool keepAlive_ = false;
  std::uint8_t version_ = 11;
};

boost::asio::mutable_buffer receiveInto(Connection& reader) { return reader.receiveInto(); }
void receivedNothing(Connection& reader) { reader.receivedNothing(); }

}  // namespace

bool ConnectionSet::makeRoom() {
  while (open_ >= bound_) {
    if (first_ == nullptr) return false;
    Member& oldest = *first_;
    busy(oldest);
    oldest.evict();
  }
  return true;
}

void ConnectionSet::join(Member& member) {
  if (member.open_) return;
  member.open_ = true;
  ++open_;
}

void ConnectionSet::leave(Member& member) {
  if (!member.open_) return;
  busy(member);
  member.open_ = false;
  --open_;
}

void ConnectionSet::waiting(Member& member) {
  if (member.waiting_ || !member.open_) return;
  member.waiting_ = true;
  member.earlier_ = last_;
  member.later_ = nullptr;
  (last_ != nullptr ? last_->later_ : first_) = &member;
  last_ = &member;
}

void ConnectionSet::busy(Member& member) {
  if (!member.waiting_) return;
  member.waiting_ = false;
  (member.earlier_ != nullptr ? member.earlier_->later_ : first_) = member.later_;
  (member.later_ != nullptr ? member.later_->earlier_ : last_) = member.earlier_;
  member.earlier_ = member.later_ = nullptr;
}

void startConnection(Socket socket, Handler& handler, const Limits& limits,
                     ConnectionSet& connections, Deadlines& deadlines) {
  std::make_shared<Connection>(std::move(socket), handler, limits, connections, deadlines)->start();
}

}  // namespace oskel::http
