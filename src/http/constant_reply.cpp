#include "http/constant_reply.h"

#include <utility>

#include "http/response_head.h"

namespace oskel::http {

ConstantReply::ConstantReply(Response reply) : reply_(std::move(reply)) {}

std::string_view ConstantReply::head(unsigned version, bool keepAlive,
                                     std::string_view date) const {
  Head& head = heads_[(version == 10 ? 2 : 0) + (keepAlive ? 1 : 0)];
  if (head.date != date) {
    writeResponseHead(head.text, reply_, version, keepAlive, date);
    head.date.assign(date);
  }
  return head.text;
}

}  // namespace oskel::http
