#pragma once
// A reply that is the same for every request that gets it, byte for byte but for its Date: the
// hello, a refusal. The handler makes it once and hands it out by reference (Response::constant),
// so that such a request allocates and copies nothing for its reply; its head is written once for
// each HTTP version and keep-alive, and again only when the Date has changed (once a second at
// most).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/message.h"

namespace oskel::http {

class ConstantReply {
 public:
  explicit ConstantReply(Response reply);
  // Handed out by address: neither copied nor moved.
  ConstantReply(const ConstantReply&) = delete;
  ConstantReply& operator=(const ConstantReply&) = delete;

  const Response& reply() const { return reply_; }
  // A reply that stands for this one; this one must outlive it.
  [[nodiscard]] Response get() const {
    Response r;
    r.constant = this;
    return r;
  }

  // Its status line and header section as writeResponseHead writes them, followed by its content
  // when `content`: kept from the last call with the same version and keep-alive while `date`
  // stays the same. One thread only: the connection asks on the serving thread, and writes the
  // head itself on any other.
  std::string_view bytes(unsigned version, bool keepAlive, std::string_view date,
                         bool content) const;

 private:
  struct Head {
    std::string date;  // the Date it was written with; empty until written
    std::string text;  // the head, then the content
    std::size_t headSize = 0;
  };

  Response reply_;
  mutable std::array<Head, 4> heads_;  // by version (1.0, 1.1) and keep-alive
};

}  // namespace oskel::http
