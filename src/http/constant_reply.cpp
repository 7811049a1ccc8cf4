/*
 * Serializes one reply into cached strings, so that a call with an unchanged date only slices
 * text.
 */
#include "http/constant_reply.h"

#include <utility>

#include "http/response_head.h"

namespace oskel::http {

ConstantReply::ConstantReply(Response reply) : reply_(std::move(reply)) {}

std::string_view ConstantReply::bytes(unsigned version, bool keepAlive, std::string_view date,
                                      bool content) const {
  // Version 10 with keep-alive takes slot 3; any other version uses 0 or 1.
  Head& head = heads_[(version == 10 ? 2 : 0) + (keepAlive ? 1 : 0)];
  if (head.date != date) {
    writeResponseHead(head.text, reply_, version, keepAlive, date);
    head.headSize = head.text.size();
    head.text += reply_.body;
    head.date.assign(date);
  }
  // The view points into this slot, so it holds only until a new date rewrites it.
  return std::string_view(head.text).substr(0, content ? head.text.size() : head.headSize);
}

}  // namespace oskel::http
