/*
 * Pins the behaviour of the project's own string class, above all its two ways of storing text:
 * inside the object up to 23 characters, in a heap block from 24. The current length alone decides
 * which one is used, so growing and shrinking both have to switch it. Most tests compare single
 * operations with literal results; the last runs a table of changes beside the same changes on a
 * std::string.
 */
#include "vdapi/base/vd_string.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

TEST(VdString, InlineUpTo23CharactersHeapFrom24) {
  string s23("abcdefghijklmnopqrstuvw");
  string s24("abcdefghijklmnopqrstuvwx");
  EXPECT_EQ(s23.length(), 23);
  EXPECT_FALSE(s23.onHeap());
  EXPECT_EQ(s24.length(), 24);
  EXPECT_TRUE(s24.onHeap());

  // Growing past the boundary and shrinking back keep the rule.
  string s(s23);
  s += "x";
  EXPECT_TRUE(s.onHeap());
  // Cuts at the last 'x', the one just appended: 24 characters become 23 and the text moves back
  // into the object.
  s.strtrunc('x');
  EXPECT_FALSE(s.onHeap());
  EXPECT_STREQ(s.c_str(), "abcdefghijklmnopqrstuvw");
}

TEST(VdString, CopyMoveAndSelfAppend) {
  string a("a somewhat longer text for the heap");
  string b(a);
  EXPECT_EQ(a, b);
  // The cast does what std::move does; the source must end up empty, not sharing the block.
  string c(static_cast<string&&>(b));
  EXPECT_EQ(c, a);
  EXPECT_TRUE(b.empty());
  // Source and target are the same text, so growing must not release the old block before it has
  // been read: 35 characters become 70.
  c += c;
  EXPECT_EQ(c.length(), 2 * a.length());
  c = c;
  EXPECT_EQ(c.length(), 2 * a.length());
  string n(nullptr);
  EXPECT_TRUE(n.empty());
}

TEST(VdString, Numbers) {
  EXPECT_STREQ(string(-42).c_str(), "-42");
  EXPECT_STREQ(string(1234567890123LL).c_str(), "1234567890123");
  EXPECT_STREQ(string(18446744073709551615ULL).c_str(), "18446744073709551615");
  // Written as a subtraction because 9223372036854775808 does not fit a long long. For the same
  // reason this value cannot be negated before its digits are taken.
  EXPECT_STREQ(string(-9223372036854775807LL - 1).c_str(), "-9223372036854775808");
  EXPECT_EQ(string(0).length(), 1);
}

TEST(VdString, FieldsAndIds) {
  string job("node1.cluster.org.45.0");
  // strtrunc drops the last separator and what follows it, so only ".0" goes although the host
  // name has dots too. Without a separator the text stays whole.
  job.strtrunc('.');
  EXPECT_STREQ(job.c_str(), "node1.cluster.org.45");
  string host("node1.cluster.org.45");
  // strcut keeps one field, counted from 1. A field past the last, such as the third of "a.b",
  // gives an empty text.
  host.strcut('.', 1);
  EXPECT_STREQ(host.c_str(), "node1");
  string none("nodots");
  none.strtrunc('.');
  EXPECT_STREQ(none.c_str(), "nodots");
  string third("a.b");
  third.strcut('.', 3);
  EXPECT_STREQ(third.c_str(), "");
}

TEST(VdString, IsInt) {
  struct Case { const char* text; bool ok; };
  // An optional minus and then at least one digit, with nothing before or after.
  const Case cases[] = {
      {"122", true}, {"0122", true}, {"-7", true}, {"", false},
      {"12a", false}, {"-", false}, {" 1", false}, {"1.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(string(c.text).isint(), c.ok);
  }
  // A leading zero does not mean octal, which would give 82.
  EXPECT_EQ(string("0122").toInt(), 122);
  EXPECT_EQ(string("abc").toInt(), 0);
}

TEST(VdString, MarginAndReplace) {
  string t("one\ntwo\n");
  // Indents each line that has text; nothing is added after the final newline.
  t.margin(2);
  EXPECT_STREQ(t.c_str(), "  one\n  two\n");
  string r("a\tb\nc    d");
  EXPECT_EQ(r.replace("\n", " "), 1);
  r.replace("\t", " ");
  // The four blanks become one in a single replacement. The return value counts replacements, and
  // an empty pattern makes none.
  r.replace("    ", " ");
  EXPECT_STREQ(r.c_str(), "a b c d");
  EXPECT_EQ(r.replace("", "x"), 0);
}

TEST(VdString, FormatAnyLength) {
  string big(std::string(5000, 'q').c_str());
  string f = string::format("<%s>", big.c_str());
  EXPECT_EQ(f.length(), 5002);
  EXPECT_EQ(string::format("%1$s-%2$d", "x", 3), "x-3");
  // A text alone, copied without a format pass, as printf writes it.
  EXPECT_EQ(string::format("%1$s", big.c_str()).length(), 5000);
  EXPECT_EQ(string::format("%1$s\n", "row"), "row\n");
  EXPECT_EQ(string::format("%1$s\n", ""), "\n");
  // volatile hides the null from the compiler, which could otherwise warn about the argument or
  // work the call out in advance.
  const char* volatile none = nullptr;
  EXPECT_EQ(string::format("%1$s\n", none), "(null)\n");
  EXPECT_EQ(string::format("%1$sx", "row"), "rowx");
  EXPECT_EQ(string("abc").substr(1), "bc");
  // A start past the end gives an empty text, where std::string::substr would throw.
  EXPECT_EQ(string("abc").substr(5), "");
}

// A long text's block pointer shares the bytes of the inline buffer, so
// every change that crosses the 23-character boundary, or takes its text
// from the string itself, must leave the same text a std::string gives.
TEST(VdString, ChangesAcrossTheInlineBoundaryKeepTheText) {
  const std::string shortText = "short";                               // 5
  const std::string edge(23, 'e');                                     // the last inline length
  const std::string longText = "a text long enough to live on the heap";  // 38
  const std::string longer(200, 'L');
  struct Case {
    const char* name;
    std::string start;
    void (*change)(string&);
    void (*model)(std::string&);
  };
  // Each row pairs a change with its std::string model. The sizes are picked to cross the boundary
  // or stay clear of it: 23+1 = 24 and 20+20 = 40 go to the heap, "abc/" with 30 more characters
  // falls from 34 to 3.
  const Case cases[] = {
      {"heap to inline by assignment", longText, [](string& s) { s = "tiny"; },
       [](std::string& s) { s = "tiny"; }},
      {"inline to heap by assignment", shortText, [](string& s) { s = string(std::string(40, 'h').c_str()); },
       [](std::string& s) { s = std::string(40, 'h'); }},
      {"heap to a longer heap text", longText, [](string& s) { s += string(std::string(200, 'L').c_str()); },
       [](std::string& s) { s += std::string(200, 'L'); }},
      {"inline to heap by appending", edge, [](string& s) { s += 'x'; }, [](std::string& s) { s += 'x'; }},
      {"inline appended to itself onto the heap", std::string(20, 'd'), [](string& s) { s += s; },
       [](std::string& s) { s += s; }},
      {"heap cut back inline from its own text", "abc/" + std::string(30, 't'), [](string& s) { s.strtrunc('/'); },
       [](std::string& s) { s.resize(s.rfind('/')); }},
      {"heap cut to a shorter heap text", longer + ".tail", [](string& s) { s.strtrunc('.'); },
       [](std::string& s) { s.resize(s.rfind('.')); }},
      {"heap replaced by its own field", longText, [](string& s) { s.strcut(' ', 4); },
       [](std::string& s) { s = "enough"; }},
      {"heap text upper-cased in place", longText, [](string& s) { s.strupper(); },
       [](std::string& s) {
         for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
       }},
      {"heap moved into an inline string", longText,
       [](string& s) {
         string other("was inline");
         // The text goes out by a move and comes back by a copy into the emptied source, so the
         // model has nothing to change.
         other = static_cast<string&&>(s);
         s = other;
       },
       [](std::string&) {}},
      {"inline moved into a heap string", shortText,
       [](string& s) {
         string other(std::string(60, 'o').c_str());
         other = static_cast<string&&>(s);
         s = other;
       },
       [](std::string&) {}},
      {"heap emptied", longText, [](string& s) { s = ""; }, [](std::string& s) { s.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    string s(c.start.c_str());
    std::string want = c.start;
    c.change(s);
    c.model(want);
    EXPECT_STREQ(s.c_str(), want.c_str());
    EXPECT_EQ(s.length(), static_cast<int>(want.size()));
    // The storage must follow from the length alone, whatever route the text took.
    EXPECT_EQ(s.onHeap(), want.size() > 23);
    // A copy and a move of the result give the same text again; a move
    // takes a heap block over and leaves the source empty.
    string copy(s);
    string moved(static_cast<string&&>(copy));
    EXPECT_STREQ(moved.c_str(), want.c_str());
    if (want.size() > 23) {
      EXPECT_TRUE(copy.empty());
    }
  }
}
