#include "http/replies.h"

#include <variant>

namespace oskel::http {
namespace {

// A member of a JSON reply after "ok", "code" and "version": written when not empty (text),
// true (flag) or set (number).
template <class Record>
struct Member {
  const char* name;
  std::variant<std::string Record::*, WipedString Record::*, bool Record::*,
               std::optional<int> Record::*>
      field;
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

// `text` as a JSON string (RFC 8259, section 7), escaped as Boost.JSON's serializer does.
void appendString(WipedString& out, std::string_view text) {
  constexpr std::string_view hex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += hex[u >> 4];
          out += hex[u & 0x0F];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendName(WipedString& out, const char* name) {
  out += ',';
  appendString(out, name);
  out += ':';
}

// Written out here rather than with a JSON library: the reply may carry the holder's files, and
// a library's object, serializer and output string each keep copies of them, in freed heap blocks
// and on the stack, that nobody wipes. This text grows in memory that is zeroed when it is given
// back, and the body gets one allocation of the final size.
template <class Record, std::size_t N>
void write(Response& w, const Record& reply, const Member<Record> (&members)[N]) {
  WipedString json = "{\"ok\":";
  json += reply.OK ? "true" : "false";
  if (!reply.Code.empty()) {
    appendName(json, "code");
    appendString(json, reply.Code);
  }
  appendName(json, "version");
  appendString(json, kVersion);
  for (const Member<Record>& m : members) {
    if (auto text = std::get_if<std::string Record::*>(&m.field)) {
      if (!(reply.**text).empty()) {
        appendName(json, m.name);
        appendString(json, reply.**text);
      }
    } else if (auto wiped = std::get_if<WipedString Record::*>(&m.field)) {
      if (!(reply.**wiped).empty()) {
        appendName(json, m.name);
        appendString(json, reply.**wiped);
      }
    } else if (auto flag = std::get_if<bool Record::*>(&m.field)) {
      if (reply.**flag) {
        appendName(json, m.name);
        json += "true";
      }
    } else if (const auto& number = reply.*std::get<std::optional<int> Record::*>(m.field)) {
      appendName(json, m.name);
      json += std::to_string(*number);
    }
  }
  json += "}\n";
  w.set("Content-Type", "application/json");
  w.status = 200;
  w.body.assign(json.data(), json.size());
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
