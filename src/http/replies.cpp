#include "http/replies.h"

#include <charconv>
#include <variant>

#include "base/sized_text.h"
#include "base/wipe.h"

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
template <class Out>
void putString(Out& out, std::string_view text) {
  constexpr std::string_view hex = "0123456789abcdef";
  out.put('"');
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default:
        if (u < 0x20) {
          out.put("\\u00");
          out.put(hex[u >> 4]);
          out.put(hex[u & 0x0F]);
        } else {
          out.put(c);
        }
    }
  }
  out.put('"');
}

template <class Out>
void putName(Out& out, std::string_view name) {
  out.put(',');
  putString(out, name);
  out.put(':');
}

template <class Out, class Record, std::size_t N>
void putRecord(Out& out, const Record& reply, const Member<Record> (&members)[N]) {
  out.put("{\"ok\":");
  out.put(reply.OK ? "true" : "false");
  if (!reply.Code.empty()) {
    putName(out, "code");
    putString(out, reply.Code);
  }
  putName(out, "version");
  putString(out, kVersion);
  for (const Member<Record>& m : members) {
    if (auto text = std::get_if<std::string Record::*>(&m.field)) {
      if (!(reply.**text).empty()) {
        putName(out, m.name);
        putString(out, reply.**text);
      }
    } else if (auto wiped = std::get_if<WipedString Record::*>(&m.field)) {
      if (!(reply.**wiped).empty()) {
        putName(out, m.name);
        putString(out, reply.**wiped);
      }
    } else if (auto flag = std::get_if<bool Record::*>(&m.field)) {
      if (reply.**flag) {
        putName(out, m.name);
        out.put("true");
      }
    } else if (const auto& number = reply.*std::get<std::optional<int> Record::*>(m.field)) {
      putName(out, m.name);
      char digits[16];
      const auto end = std::to_chars(digits, digits + sizeof digits, *number).ptr;
      out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    }
  }
  out.put("}\n");
}

// Written out here rather than with a JSON library: the reply may carry the holder's files, and
// a library's object, serializer and output string each keep copies of them, in freed heap blocks
// and on the stack, that nobody wipes. The text is written once, straight into the body, which
// the connection wipes once it has been sent.
template <class Record, std::size_t N>
void write(Response& w, const Record& reply, const Member<Record> (&members)[N]) {
  w.set("Content-Type", "application/json");
  w.status = 200;
  wipe(w.body);
  writeSized(w.body, [&](auto& out) { putRecord(out, reply, members); });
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
