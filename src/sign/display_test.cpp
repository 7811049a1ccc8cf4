/*
 * Tests the two texts shown beside the PIN entry: the confirmation code made from a digest, and
 * the display name after cleaning. Both tests run a table of inputs through one function and
 * compare the whole result. The name table covers the length limit, characters that are dropped,
 * kept or trimmed, and input that is not UTF-8. Its inputs are written as raw UTF-8 bytes, so that
 * the exact encoding under test is visible.
 */
#include "sign/display.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "scripted_card.h"

namespace oskel::sign {
namespace {

using test::cat;
using test::filled;
using test::hex;

// ----- CheckCode

TEST(CheckCode, Table) {
  // Only the first four bytes count: 00 0A FF 10 gives 000A FF10 whatever the other 44 are, and
  // the fifth byte EF leaves no trace. With fewer than four the code is empty rather than partial.
  const struct {
    const char* name;
    Bytes digest;
    std::string code;
  } rows[] = {
      {"48 bytes", cat(hex("00 0A FF 10"), filled(44, 0xEE)), "000A FF10"},
      {"upper case", hex("01 23 AB CD EF"), "0123 ABCD"},
      {"exactly 4 bytes", hex("FF FF FF FF"), "FFFF FFFF"},
      {"3 bytes", hex("01 23 AB"), ""},
      {"empty", {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CheckCode(row.digest), row.code);
  }
}

// ----- CleanName

TEST(CleanName, Table) {
  // Exactly the limit, so one more kept character tips a name over it.
  const std::string letters120(120, 'a');
  std::string emoji120;
  // Four bytes each, 480 in total: the row passes only if the limit counts code points and not
  // bytes.
  for (int i = 0; i < 120; ++i) emoji120 += "\xF0\x9F\x98\x80";  // U+1F600
  // White space counts towards the limit although it is trimmed later: two spaces and 119 letters
  // make 121 and are refused, two spaces and 118 letters make 120 and pass. Dropped characters do
  // not count, so 120 letters and a control pass.
  const struct {
    const char* name;
    // Some literals are split after an escape because \x takes in each hexadecimal digit that
    // follows, such as the A of Ann. The NUL row gives its length, 7, since a plain literal would
    // end at the NUL.
    std::string input;
    // A name with nothing left after cleaning is nullopt, not an empty string. One invalid
    // sequence refuses the whole name, even after 120 good letters.
    std::optional<std::string> expected;
  } rows[] = {
      {"trimmed, inner spaces kept", "  Ann  Lee ", "Ann  Lee"},
      {"plain", "Ann Lee", "Ann Lee"},
      {"non-ASCII letters", "Zo\xC3\xAB \xC3\x9Cnal", "Zo\xC3\xAB \xC3\x9Cnal"},
      {"120 letters", letters120, letters120},
      {"121 letters", letters120 + "b", std::nullopt},
      {"119 letters and two leading spaces", "  " + letters120.substr(1), std::nullopt},
      {"118 letters and two spaces", " " + letters120.substr(2) + " ", letters120.substr(2)},
      {"120 letters and a dropped control", letters120 + "\x01", letters120},
      {"120 letters and a dropped override", "\xE2\x80\xAE" + letters120, letters120},
      {"120 four-byte code points", emoji120, emoji120},
      {"121 four-byte code points", emoji120 + "\xF0\x9F\x98\x80", std::nullopt},
      {"empty", "", std::nullopt},
      {"only spaces", "    ", std::nullopt},
      {"only controls", "\x01\x02\x1F\x7F", std::nullopt},
      {"only white space of all kinds", "\xC2\xA0\xE3\x80\x80\xE2\x80\x83", std::nullopt},

      // Dropped characters.
      {"right-to-left override inside", "Ann\xE2\x80\xAELee", "AnnLee"},
      {"left-to-right override", "Ann\xE2\x80\xADLee", "AnnLee"},
      {"isolates 2066 to 2069", "A\xE2\x81\xA6n\xE2\x81\xA7n\xE2\x81\xA8L\xE2\x81\xA9" "ee",
       "AnnLee"},
      {"tab inside", "Ann\tLee", "AnnLee"},
      {"line feed inside", "Ann\nLee", "AnnLee"},
      {"NUL inside", std::string("Ann\0Lee", 7), "AnnLee"},
      {"DEL", "Ann\x7FLee", "AnnLee"},
      {"C1 controls 0080, 0085, 009F", "Ann\xC2\x80\xC2\x85\xC2\x9FLee", "AnnLee"},
      {"control before leading space", "\x01 Ann", "Ann"},
      {"line separator inside", "Ann\xE2\x80\xA8Lee", "AnnLee"},
      {"paragraph separator inside", "Ann\xE2\x80\xA9Lee", "AnnLee"},
      {"separators cannot draw a line of their own",
       "Ann Lee\xE2\x80\xA8\xE2\x80\xA8" "Confirmation code: 1111 2222\xE2\x80\xA9",
       "Ann LeeConfirmation code: 1111 2222"},
      {"120 letters and a dropped separator", letters120 + "\xE2\x80\xA8", letters120},

      // Kept characters.
      {"right-to-left embedding kept", "Ann\xE2\x80\xABLee", "Ann\xE2\x80\xABLee"},
      {"neighbours of the separators kept: 2027, 202A",
       "Ann\xE2\x80\xA7\xE2\x80\xAALee", "Ann\xE2\x80\xA7\xE2\x80\xAALee"},
      {"marks and embeddings kept",
       "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAC",
       "\xE2\x80\x8E\xE2\x80\x8F\xE2\x80\xAA\xE2\x80\xAC"},
      {"zero width space and BOM kept (not white space)", "\xE2\x80\x8B" "Ann\xEF\xBB\xBF",
       "\xE2\x80\x8B" "Ann\xEF\xBB\xBF"},
      {"BOM shields a space from trimming", "\xEF\xBB\xBF Ann", "\xEF\xBB\xBF Ann"},
      {"no-break space inside kept", "Ann\xC2\xA0Lee", "Ann\xC2\xA0Lee"},
      {"C1 neighbour A0 trimmed, A1 kept", "\xC2\xA0\xC2\xA1", "\xC2\xA1"},
      {"Mongolian vowel separator is not white space", " \xE1\xA0\x8E" "Ann",
       "\xE1\xA0\x8E" "Ann"},

      // Unicode White_Space at both ends.
      {"no-break space and ideographic space", "\xC2\xA0" "Ann\xE3\x80\x80", "Ann"},
      {"ogham space mark", "\xE1\x9A\x80" "Ann", "Ann"},
      {"en quad and hair space", "\xE2\x80\x80" "Ann\xE2\x80\x8A", "Ann"},
      {"line and paragraph separators", "\xE2\x80\xA8" "Ann\xE2\x80\xA9", "Ann"},
      {"narrow no-break and medium math space", "\xE2\x80\xAF" "Ann\xE2\x81\x9F", "Ann"},

      // Not UTF-8.
      {"invalid byte FF", "Ann\xFF", std::nullopt},
      {"lone continuation byte", "\x80" "Ann", std::nullopt},
      {"truncated sequence", "Ann\xC3", std::nullopt},
      {"truncated three-byte sequence", "Ann\xE2\x80", std::nullopt},
      {"overlong NUL", "Ann\xC0\x80", std::nullopt},
      {"overlong slash, 3 bytes", "\xE0\x80\xAF", std::nullopt},
      {"overlong, 4 bytes", "\xF0\x82\x82\xAC", std::nullopt},
      {"surrogate D800", "Ann\xED\xA0\x80", std::nullopt},
      {"surrogate DFFF", "Ann\xED\xBF\xBF", std::nullopt},
      {"above 10FFFF", "Ann\xF4\x90\x80\x80", std::nullopt},
      {"lead byte F5", "\xF5\x80\x80\x80", std::nullopt},
      {"five-byte form", "\xF8\x88\x80\x80\x80", std::nullopt},
      {"invalid after 120 kept", letters120 + "\xFF", std::nullopt},
      {"last valid code points", "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares optionals, so a refused name and an empty one would count as different.
    EXPECT_EQ(CleanName(row.input), row.expected);
  }
}

}  // namespace
}  // namespace oskel::sign
