#include "http/replies.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <variant>

namespace oskel::http {
namespace {

// A member of a JSON reply after "ok", "code" and "version": written when not empty (text),
// true (flag) or set (number).
template <class Record>
struct Member {
  const char* name;
  std::variant<std::string Record::*, bool Record::*, std::optional<int> Record::*> field;
};

constexpr Member<readResponse> kReadMembers[] = {
    {"id", &readResponse::ID},           {"address", &readResponse::Address},
    {"idSig", &readResponse::IDSig},     {"addressSig", &readResponse::AddrSig},
    {"rrnCert", &readResponse::RRNCert}, {"sign", &readResponse::Sign},
};

constexpr Member<signResponse> kSignMembers[] = {
    {"cert", &signResponse::Cert},
    {"caCert", &signResponse::CACert},
    {"certSha256", &signResponse::CertSHA256},
    {"signature", &signResponse::Signature},
    {"triesLeft", &signResponse::TriesLeft},
};

template <class Record, std::size_t N>
void write(Response& w, const Record& reply, const Member<Record> (&members)[N]) {
  boost::json::object o;  // keeps insertion order
  o["ok"] = reply.OK;
  if (!reply.Code.empty()) o["code"] = reply.Code;
  o["version"] = kVersion;
  for (const Member<Record>& m : members) {
    if (auto text = std::get_if<std::string Record::*>(&m.field)) {
      if (!(reply.**text).empty()) o[m.name] = reply.**text;
    } else if (auto flag = std::get_if<bool Record::*>(&m.field)) {
      if (reply.**flag) o[m.name] = true;
    } else if (const auto& number = reply.*std::get<std::optional<int> Record::*>(m.field)) {
      o[m.name] = *number;
    }
  }
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body = boost::json::serialize(o);
  w.body += '\n';
}

std::string replyCode(const Error& err, ReportedBy endpoint) {
  for (const ReplyCodeRow& row : kReplyCodes)
    if ((row.by == ReportedBy::all || row.by == endpoint) && err.is(row.code))
      return std::string(codeText(row.code));
  return std::string(kCardError);
}

}  // namespace

void refuse(Response& w, int status) {
  w.erase("Content-Length");
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(1, '\n');  // not = "\n": g++ 12 -O2 reports a false -Wrestrict
}

void writeReply(Response& w, const readResponse& reply) { write(w, reply, kReadMembers); }
void writeReply(Response& w, const signResponse& reply) { write(w, reply, kSignMembers); }

std::string readCode(const Error& err) { return replyCode(err, ReportedBy::all); }
std::string signCode(const Error& err) { return replyCode(err, ReportedBy::sign); }

}  // namespace oskel::http
