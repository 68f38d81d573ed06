/*
 * Checks the text form of a file tree: parsing and canonical rendering, refused input, content
 * shorthands, diffs and a round trip through a real directory. The tests build their fixtures with
 * ParseTree, so a break in the parser shows up in nearly all of them. Results are tested as true
 * when a value came back, while an Error is tested as false when nothing went wrong.
 */
#include "testing/fakeremote/tree.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace orvane::fakeremote {
namespace {

TEST(TreeText, ParsesAndRendersCanonically) {
  struct Case {
    const char* text;
    const char* rendered;
  };
  // Rendering must list implied parents too: the first text names two entries, but its canonical
  // form has three lines because A/a1 brings A/ with it.
  const Case cases[] = {
      {"A/a1 = 4*a; B/", "A/\nA/a1 = 4*a\nB/\n"},
      {"# a comment\nz = \"hi; there\"  # trailing\n", "z = \"hi; there\"\n"},
      {"x = \"say \\\"q\\\"\"", "x = \"say \\\"q\\\"\"\n"},
      {"A/ perm=LR; A/f = 2*z ver=7", "A/ perm=LR\nA/f = 2*z ver=7\n"},
      {"deep/er/still = \"\"", "deep/\ndeep/er/\ndeep/er/still = \"\"\n"},
  };
  for (const Case& c : cases) {
    auto t = ParseTree(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(t->Render(true), c.rendered) << c.text;
    // The canonical form reads back to the same tree.
    auto again = ParseTree(t->Render(true));
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Render(true), c.rendered);
  }
}

TEST(TreeText, RefusesBadInput) {
  const char* bad[] = {
      "A",                     // neither folder nor file
      "A = 3x",                // unknown content
      "A = 0x*a*b",            // bad count
      "A = \"open",            // unterminated quote
      "A = 1*a; A = 1*b",      // twice
      "A = 1*a; A/b = 1*a",    // a file and a folder
      "/abs = 1*a",            // absolute
      "A/../b = 1*a",          // climbing
      "A//b = 1*a",            // empty component
      "A = 1*a noequals",      // bad attribute
  };
  for (const char* text : bad) EXPECT_FALSE(ParseTree(text)) << text;
}

TEST(TreeText, ContentForms) {
  EXPECT_EQ(*ExpandContent("4*a"), "aaaa");
  EXPECT_EQ(ExpandContent("1K*x")->size(), 1024u);
  EXPECT_EQ(ExpandContent("2M*x")->size(), 2u * 1024 * 1024);
  EXPECT_EQ(*ExpandContent("\"a b\""), "a b");
  // The seed fixes the bytes and the length only says how many are taken, so 3K~1 has to begin
  // with the same 64 bytes as ~1.
  auto r1 = ExpandContent("~1"), r1b = ExpandContent("~1"), r2 = ExpandContent("~2"), big = ExpandContent("3K~1");
  ASSERT_TRUE(r1 && r1b && r2 && big);
  EXPECT_EQ(r1->size(), 64u);
  EXPECT_EQ(*r1, *r1b);
  EXPECT_NE(*r1, *r2);
  EXPECT_EQ(big->size(), 3072u);
  EXPECT_EQ(big->substr(0, 64), *r1);
  // Readable forms in diffs.
  EXPECT_EQ(DescribeContent("aaaa"), "4*a");
  EXPECT_EQ(DescribeContent("hi"), "\"hi\"");
  EXPECT_EQ(DescribeContent(*r1).substr(0, 10), "<64 bytes ");
}

TEST(TreeText, DiffNamesOnlyWhatDiffersAndOnlyNamedAttributes) {
  // The second tree adds id and ver attributes that the first does not name, so they must not
  // count; only id=5 on A/a1 is compared.
  auto expected = ParseTree("A/; A/a1 = 4*a id=5; B = \"x\"");
  auto same = ParseTree("A/ id=1; A/a1 = 4*a id=5 ver=9; B = \"x\" ver=3");
  auto other = ParseTree("A/; A/a1 = 4*b id=5; C = \"x\"");
  ASSERT_TRUE(expected && same && other);
  EXPECT_EQ(TreeDiff(*expected, *same), "");
  EXPECT_EQ(TreeDiff(*expected, *other),
            "- A/a1 = 4*a id=5\n+ A/a1 = 4*b id=5\n- B = \"x\"\n+ C = \"x\"\n");
  auto wrongId = ParseTree("A/; A/a1 = 4*a id=6; B = \"x\"");
  EXPECT_EQ(TreeDiff(*expected, *wrongId), "- A/a1 = 4*a id=5\n+ A/a1 = 4*a id=6\n");
  auto folderNotFile = ParseTree("A/; A/a1/; B = \"x\"");
  EXPECT_NE(TreeDiff(*expected, *folderNotFile), "");
}

TEST(TreeText, WritesAndReadsADirectory) {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/tree-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto t = ParseTree("A/a1 = 4*a; A/empty/; B = 2K~7; C = \"\"");
  ASSERT_TRUE(t);
  ASSERT_FALSE(WriteDirTree(tmpl, *t));
  auto back = ReadDirTree(tmpl, true);
  ASSERT_TRUE(back) << back.error().Message();
  // The parsed tree is the expected side here, so the mtime and inode attributes read from disk
  // cause no difference.
  EXPECT_EQ(TreeDiff(*t, *back), "");
  EXPECT_TRUE(back->Find("B")->attrs.count("inode"));
  EXPECT_TREE(*back, "A/; A/a1 = 4*a; A/empty/; B = 2K~7; C = \"\"");
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace orvane::fakeremote
