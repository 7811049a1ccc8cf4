#include "service/replies.h"

#include <charconv>
#include <variant>

#include "base/sized_text.h"
#include "base/wipe.h"
#include "service/gate.h"

namespace oskel::service {
namespace {

// Every error that has no reply code of its own.
constexpr std::string_view kCardError = "card_error";

// A member of a JSON reply after "ok" and "version": written when not empty (text) or true (flag).
template <class Record>
struct Member {
  const char* name;
  std::variant<std::string Record::*, WipedString Record::*, bool Record::*> field;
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

template <class Out>
void putHead(Out& out, bool ok, std::string_view code) {
  out.put("{\"ok\":");
  out.put(ok ? "true" : "false");
  if (!code.empty()) {
    putName(out, "code");
    putString(out, code);
  }
  putName(out, "version");
  putString(out, kVersion);
}

template <class Out>
void putNumber(Out& out, int number) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

template <class Out, class Record, std::size_t N>
void putRecord(Out& out, const Record& reply, const Member<Record> (&members)[N]) {
  putHead(out, true, {});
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
    } else if (reply.*std::get<bool Record::*>(m.field)) {
      putName(out, m.name);
      out.put("true");
    }
  }
  out.put("}\n");
}

// Written out here rather than with a JSON library: the reply may carry the holder's files, and
// a library's object, serializer and output string each keep copies of them, in freed heap blocks
// and on the stack, that nobody wipes. The text is written once, straight into the body, which
// the connection wipes once it has been sent.
template <class Put>
void write(http::Response& w, Put&& put) {
  w.set("Content-Type", "application/json");
  w.status = 200;
  wipe(w.body);
  writeSized(w.body, put);
}

}  // namespace

std::string_view replyCode(const Error& err, ReportedBy by) {
  for (const ReplyCodeRow& row : kReplyCodes)
    if ((row.by == ReportedBy::all || row.by == by) && err.is(row.code)) return codeText(row.code);
  return kCardError;
}

void writeFailure(http::Response& w, const Failure& failure, ReportedBy by) {
  write(w, [&](auto& out) {
    putHead(out, false, replyCode(failure.error, by));
    if (failure.triesLeft) {
      putName(out, "triesLeft");
      putNumber(out, *failure.triesLeft);
    }
    out.put("}\n");
  });
}

http::Response earlyReply(Early early, std::string_view origin, bool canSign) {
  http::Response w = passed(origin);
  switch (early) {
    case Early::hello: writeAnswer(w, readResponse{.Sign = canSign}); break;
    case Early::badBody: http::refuse(w, 400); break;
    case Early::tooLarge: http::refuse(w, 413); break;
    case Early::busy: writeFailure(w, Error::shared(Code::busy), ReportedBy::all); break;
    case Early::consent: writeFailure(w, Error::shared(Code::consent), ReportedBy::all); break;
    case Early::signUnsupported:
      writeFailure(w, Error::shared(Code::sign_unsupported), ReportedBy::sign);
      break;
    case Early::badSignRequest:
      writeFailure(w, Error::shared(Code::bad_request), ReportedBy::sign);
      break;
  }
  return w;
}

void writeAnswer(http::Response& w, const ReadAnswer& answer) {
  if (!answer) return writeFailure(w, answer.error(), ReportedBy::all);
  write(w, [&](auto& out) { putRecord(out, *answer, kReadMembers); });
}

void writeAnswer(http::Response& w, const SignAnswer& answer) {
  if (!answer) return writeFailure(w, answer.error(), ReportedBy::sign);
  write(w, [&](auto& out) { putRecord(out, *answer, kSignMembers); });
}

}  // namespace oskel::service
