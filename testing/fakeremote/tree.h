// A small text form of a file tree, for building fixtures and comparing
// trees in tests.
//
// One entry per line or per ";"-separated item; "#" starts a comment.
//   "A/"                   a folder (its parents are implied)
//   "A/a1 = CONTENT attr=value ..."  a file
// CONTENT is "text" (a quoted string, \" and \\ escape), N*c (N bytes of c;
// N may end in K or M), N~seed (N deterministic pseudo-random bytes), or
// ~seed (64 of them). Attributes are free-form name=value pairs; a test
// names the ones it cares about (id=, ver=, perm=, mtime=, inode=...).
//
// Comparing: paths, kinds and contents always count; an attribute counts
// only when the expected tree names it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/core/error.h"

namespace orvane::fakeremote {

struct TreeEntry {
  bool dir = false;
  std::string content;  // files only
  std::map<std::string, std::string> attrs;
};

// Entries by relative path ("A", "A/a1"), without a trailing slash. The
// order is the byte order of the paths, so a folder comes right before its
// contents.
class Tree {
 public:
  std::map<std::string, TreeEntry> entries;

  bool Has(const std::string& path) const { return entries.count(path) != 0; }
  const TreeEntry* Find(const std::string& path) const;
  // Adds a file or folder and any missing parent folders.
  void PutFile(const std::string& path, std::string content, std::map<std::string, std::string> attrs = {});
  void PutDir(const std::string& path, std::map<std::string, std::string> attrs = {});
  // The canonical text, one entry per line. With `withAttrs` the attributes
  // are written too (sorted by name).
  std::string Render(bool withAttrs = false) const;
};

// The folder part ("A/B" of "A/B/c", "" of "c") and the last name of a
// relative path.
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);

// Parses the text form. Bad input is an error that names the item.
Result<Tree> ParseTree(std::string_view text);
// The bytes a CONTENT item stands for ("4*a", "\"hi\"", "1K~3").
Result<std::string> ExpandContent(std::string_view item);
// The readable form of a content: the N*c form for repeated bytes, the
// quoted form for short printable text, else the size and an MD5 prefix.
std::string DescribeContent(const std::string& bytes);

// Empty when `actual` matches `expected`; else a line diff ("-" expected,
// "+" actual) of the differing entries.
std::string TreeDiff(const Tree& expected, const Tree& actual);

// Reads a directory into a tree (files with their contents, folders); the
// attribute "mtime" holds the nanosecond modification time and "inode" the
// inode when `withAttrs`. Symbolic links and other entries are listed as
// "?" files with the attribute kind=other.
Result<Tree> ReadDirTree(const std::string& root, bool withAttrs = false);
// Writes every entry below `root` (folders 0755, files 0644).
Error WriteDirTree(const std::string& root, const Tree& tree);

}  // namespace orvane::fakeremote

// Compares a tree against its text form with a readable diff on failure.
#define EXPECT_TREE(actual, text)                                                         \
  do {                                                                                    \
    auto expected_tree_ = ::orvane::fakeremote::ParseTree(text);                         \
    ASSERT_TRUE(expected_tree_) << expected_tree_.error().Message();                     \
    std::string tree_diff_ = ::orvane::fakeremote::TreeDiff(*expected_tree_, (actual));  \
    EXPECT_TRUE(tree_diff_.empty()) << "trees differ:\n" << tree_diff_;                  \
  } while (0)
