/*
 * Runs parseTarget over a table of accepted and refused targets and compares path and authority
 * for the accepted ones.
 */
#include "http/target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace oskel::http {
namespace {

TEST(ParseTarget, Table) {
  struct Row {
    std::string name, target;
    std::optional<std::string> authority, path;  // path nullopt: refused
  };
  const std::vector<Row> rows = {
      {"origin form", "/v1/read", std::nullopt, "/v1/read"},
      {"query dropped", "/v1/read?a=%zz?b", std::nullopt, "/v1/read"},
      {"escapes in either case", "/v1%2fre%61d%2F", std::nullopt, "/v1/read/"},
      {"plus stays", "/a+b", std::nullopt, "/a+b"},
      {"escaped percent and NUL", "/%25%00", std::nullopt, std::string("/%\0", 3)},
      {"escaped byte above 0x7F", "/%C3%A9", std::nullopt, "/\xc3\xa9"},
      {"root", "/", std::nullopt, "/"},
      {"asterisk", "*", std::nullopt, "*"},
      {"absolute", "http://127.0.0.1:47613/v1/hello?x", "127.0.0.1:47613", "/v1/hello"},
      {"absolute, scheme in capitals", "HTTPS://h/x", "h", "/x"},
      {"absolute without path", "http://h?q", "h", ""},
      {"absolute, empty authority", "http:///v1/hello", "", "/v1/hello"},
      {"bad escape", "/v1/%zz", std::nullopt, std::nullopt},
      {"escape cut at the end", "/v1/%4", std::nullopt, std::nullopt},
      {"lone percent", "/%", std::nullopt, std::nullopt},
      {"bad escape in absolute form", "http://h/%g0", std::nullopt, std::nullopt},
      {"user information", "http://u:p@127.0.0.1:47613/v1/hello", std::nullopt, std::nullopt},
      {"other scheme", "ftp://h/x", std::nullopt, std::nullopt},
      {"authority form", "127.0.0.1:47613", std::nullopt, std::nullopt},
      {"relative", "v1/read", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = parseTarget(r.target);
    // A refused row checks only that nothing came back; its authority is not compared.
    if (!r.path) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // A failed ASSERT leaves the whole test, so later rows do not run; it also guards the
    // dereferences below.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->path, *r.path);
    EXPECT_EQ(got->authority, r.authority);
  }
}

}  // namespace
}  // namespace oskel::http
